// The main page's one WebRTC peer connection to the supporter and its four
// data channels. The agent always offers; every payload it produces goes
// through the session's sendSignal, which holds it back until consent.

import { LABELS } from './common/channels.js';
import { Current } from './common/current.js';
import { SIGNAL_KINDS, candidateRecord, icePayload, offerPayload } from './common/signal-payload.js';

export const WATCHDOG_MS = 15000;
/**
 * How long the path may stay lost before the link gives up: a connection
 * "disconnected" for this long (consent checks unanswered), or "failed" and
 * not "connected" again this long after its ICE restart. Short outages heal
 * well inside it: the browser reports "disconnected" about 5 s into an
 * outage and "connected" again right after it, so an outage of up to about
 * 20 s recovers, while a dead or frozen supporter ends the share some 20 s
 * after it stopped answering.
 */
export const PATH_LOST_MS = 15000;

export const TEXT = Object.freeze({
  restarting: '연결이 지연되고 있어 경로를 다시 찾는 중입니다…',
  restartFailed: '연결에 실패했습니다. 즉시 종료 후 다시 시도해 주세요.',
});

/**
 * createPeerLink({
 *   RTCPeerConnection, setTimeout, clearTimeout,
 *   iceServers: () => list,            the ICE servers of the last "created"
 *   sendSignal(payload), setStatus(text),
 *   onInputEvent(event),               each parsed "input" message
 *   onChatChannel(channel), onToolsChannel(channel),   at creation
 *   onFramesOpen(channel),             when "frames" opens
 *   canSignal(),                       whether an offer can reach the supporter now
 *   onPathLost(),                      the path to the supporter is gone, or its one
 *                                      restart could not be offered (once per link)
 * })
 *
 * Teardown is driven step by step by the session (cancelWatchdog,
 * clearRestartFlag, closeChannel(label), closeConnection, clearRemote).
 */
export function createPeerLink(options) {
  const {
    RTCPeerConnection,
    setTimeout: setTimer,
    clearTimeout: clearTimer,
    iceServers,
    sendSignal,
    setStatus,
    onInputEvent,
    onChatChannel,
    onToolsChannel,
    onFramesOpen,
    canSignal = () => true,
    onPathLost = () => {},
  } = options;

  // The live connection; events of one torn down or replaced are ignored.
  const current = new Current();
  let channels = {};
  let remoteCandidates = [];
  let answerApplied = false;
  let watchdog = null;
  let restarted = false;
  let pathTimer = null;

  async function create() {
    const conn = new RTCPeerConnection({ iceServers: iceServers() });
    // Current at once, so that an ensure during the setup gets this one.
    current.set(conn);
    channels = {};
    const own = channels;

    const input = conn.createDataChannel(LABELS.input);
    own.input = input;
    input.onmessage = (event) => {
      if (!current.is(conn) || typeof event.data !== 'string') return;
      try {
        onInputEvent(JSON.parse(event.data));
      } catch {
        // malformed input from the supporter is dropped
      }
    };

    const chat = conn.createDataChannel(LABELS.chat);
    own.chat = chat;
    onChatChannel(chat);

    const tools = conn.createDataChannel(LABELS.tools);
    own.tools = tools;
    onToolsChannel(tools);

    const frames = conn.createDataChannel(LABELS.frames);
    own.frames = frames;
    frames.binaryType = 'arraybuffer';
    frames.onopen = () => {
      if (!current.is(conn)) return;
      cancelWatchdog();
      onFramesOpen(frames);
    };

    conn.onicecandidate = (event) => {
      const c = event.candidate;
      // A connection that was torn down must not leak candidates into the
      // next link's queue.
      if (!current.is(conn) || !c) return;
      sendSignal(icePayload(c));
    };
    conn.onconnectionstatechange = () => {
      if (current.is(conn)) connectionStateChanged(conn);
    };

    const offer = await conn.createOffer();
    await conn.setLocalDescription(offer);
    if (current.is(conn) && offer && offer.sdp) sendSignal(offerPayload(offer.sdp));
    return conn;
  }

  /** The current connection, created with its channels and offer if there is none. */
  function ensure() {
    if (current.value) return Promise.resolve(current.value);
    return create();
  }

  async function applyRemoteSignal(payload) {
    if (payload === null || typeof payload !== 'object') return;
    const conn = current.value;
    if (!conn) return;
    if (payload.kind === SIGNAL_KINDS.answer) {
      // A failure here reaches the message chain.
      await conn.setRemoteDescription({ type: 'answer', sdp: payload.sdp });
      if (!current.is(conn)) return;
      answerApplied = true;
      const buffered = remoteCandidates;
      remoteCandidates = [];
      for (const candidate of buffered) {
        if (!current.is(conn)) return;
        try {
          await conn.addIceCandidate(candidate);
        } catch {
          // a candidate that cannot be added is skipped
        }
      }
    } else if (payload.kind === SIGNAL_KINDS.ice) {
      const record = candidateRecord(payload);
      if (!answerApplied || !conn.remoteDescription) {
        remoteCandidates.push(record);
        return;
      }
      try {
        await conn.addIceCandidate(record);
      } catch {
        // ignored
      }
    }
  }

  async function restartIce() {
    const conn = current.value;
    if (!conn || restarted) return;
    restarted = true;
    setStatus(TEXT.restarting);
    try {
      const offer = await conn.createOffer({ iceRestart: true });
      await conn.setLocalDescription(offer);
      if (current.is(conn) && offer && offer.sdp) sendSignal(offerPayload(offer.sdp));
    } catch {
      // No restart offer: nothing else can bring the path back.
      if (!current.is(conn)) return;
      setStatus(TEXT.restartFailed);
      pathLost(conn);
    }
  }

  function cancelPathTimer() {
    if (pathTimer !== null) {
      clearTimer(pathTimer);
      pathTimer = null;
    }
  }

  function armPathTimer(conn) {
    // The first deadline stands: a "failed" inside a "disconnected" spell
    // does not extend it.
    if (pathTimer !== null) return;
    pathTimer = setTimer(() => {
      pathTimer = null;
      if (current.is(conn) && conn.connectionState !== 'connected') pathLost(conn);
    }, PATH_LOST_MS);
  }

  function pathLost(conn) {
    cancelPathTimer();
    if (!current.is(conn)) return;
    onPathLost();
  }

  // A lost path ends the link: a peer that is gone or frozen must not keep
  // the share "live" with nothing moving. One ICE restart is still tried
  // where it can help: the link has not restarted yet and the offer can
  // reach the supporter.
  function connectionStateChanged(conn) {
    const state = conn.connectionState;
    if (state === 'connected') {
      cancelPathTimer();
    } else if (state === 'disconnected') {
      armPathTimer(conn);
    } else if (state === 'failed') {
      if (restarted || !canSignal()) {
        pathLost(conn);
        return;
      }
      armPathTimer(conn);
      restartIce();
    }
  }

  function cancelWatchdog() {
    if (watchdog !== null) {
      clearTimer(watchdog);
      watchdog = null;
    }
  }

  function armWatchdog() {
    cancelWatchdog();
    watchdog = setTimer(() => {
      watchdog = null;
      const frames = channels.frames;
      if (frames && frames.readyState === 'open') return;
      const conn = current.value;
      if (conn && (conn.iceConnectionState === 'connected' || conn.iceConnectionState === 'completed')) return;
      restartIce();
    }, WATCHDOG_MS);
  }

  function closeChannel(label) {
    const channel = channels[label];
    if (!channel) return;
    delete channels[label];
    try {
      channel.close();
    } catch {
      // already closed
    }
  }

  function closeConnection() {
    cancelPathTimer();
    const conn = current.value;
    if (!conn) return;
    current.clear();
    channels = {};
    try {
      conn.close();
    } catch {
      // already closed
    }
  }

  return {
    ensure,
    applyRemoteSignal,
    restartIce,
    armWatchdog,
    cancelWatchdog,
    clearRestartFlag() {
      restarted = false;
    },
    closeChannel,
    closeConnection,
    clearRemote() {
      remoteCandidates = [];
      answerApplied = false;
    },
    hasConnection: () => current.value !== null,
    connection: () => current.value,
    channel: (label) => channels[label] ?? null,
  };
}
