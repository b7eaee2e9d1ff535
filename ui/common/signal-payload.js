// Signal payloads: the `payload` of a "signal" message on the signaling
// socket, one JSON object named by `kind`. The agent always offers and the
// viewer answers; ICE candidates go both ways.
//   {kind: "offer",  sdp}
//   {kind: "answer", sdp}
//   {kind: "ice", candidate, sdpMid (string or null), sdpMLineIndex (number or null)}
// Payloads of any other kind are ignored by both ends.

export const SIGNAL_KINDS = Object.freeze({ offer: 'offer', answer: 'answer', ice: 'ice' });

export const offerPayload = (sdp) => ({ kind: SIGNAL_KINDS.offer, sdp });
export const answerPayload = (sdp) => ({ kind: SIGNAL_KINDS.answer, sdp });

/** The payload of a local candidate (an RTCIceCandidate or its JSON form). */
export function icePayload(candidate) {
  return { kind: SIGNAL_KINDS.ice, ...candidateRecord(candidate) };
}

/**
 * The record that addIceCandidate takes, from an "ice" payload as it came:
 * its fields are handed on, not judged (a bad candidate fails where it is
 * added, and is skipped there).
 */
export function candidateRecord(payload) {
  return { candidate: payload.candidate, sdpMid: payload.sdpMid ?? null, sdpMLineIndex: payload.sdpMLineIndex ?? null };
}

/** True for a payload of a known kind with its fields of the right types. */
export function isSignalPayload(payload) {
  if (payload === null || typeof payload !== 'object') return false;
  switch (payload.kind) {
    case SIGNAL_KINDS.offer:
    case SIGNAL_KINDS.answer:
      return typeof payload.sdp === 'string';
    case SIGNAL_KINDS.ice:
      return (
        typeof payload.candidate === 'string' &&
        (payload.sdpMid === undefined || payload.sdpMid === null || typeof payload.sdpMid === 'string') &&
        (payload.sdpMLineIndex === undefined ||
          payload.sdpMLineIndex === null ||
          Number.isInteger(payload.sdpMLineIndex))
      );
    default:
      return false;
  }
}
