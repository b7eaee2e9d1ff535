// The viewer's side of a session: the signaling socket (hello with the role
// "viewer" and the access code, then joined / approve / reject / signal /
// ended / share_ended / error) and the peer connection that answers the agent's offer and
// accepts its four data channels by label.

import { CHANNEL_LABELS, LABELS } from './common/channels.js';
import { Current } from './common/current.js';
import { SIGNAL_KINDS, answerPayload, candidateRecord, icePayload, isSignalPayload } from './common/signal-payload.js';

export const TEXT = Object.freeze({
  idle: '고객에게 받은 여덟 자리 접속 코드를 입력하세요.',
  badCode: '접속 코드는 숫자 여덟 자리입니다.',
  connecting: '시그널링 서버에 연결 중…',
  waiting: '고객의 승인을 기다리는 중…',
  approved: '고객이 승인했습니다. 화면을 연결하는 중…',
  live: '원격 지원 중입니다.',
  rejected: '고객이 접속을 거절했습니다.',
  ended: '고객이 세션을 종료했습니다.',
  shareEnded: '고객 쪽에서 연결이 끊겨 화면 공유가 종료되었습니다. 같은 코드로 다시 접속을 요청할 수 있습니다.',
  left: '연결을 끊었습니다.',
  socketFailed: '시그널링 서버에 연결하지 못했습니다.',
  socketClosed: '시그널링 연결이 끊겼습니다.',
  peerTrouble: '연결이 불안정합니다. 경로를 다시 찾는 중일 수 있습니다…',
  badMessage: '서버 메시지를 처리하지 못했습니다.',
  signalFailed: '연결 정보를 처리하지 못했습니다: ',
});

/** The eight digits of what the supporter typed ("1234 5678", "1234-5678"), or null. */
export function normalizeCode(input) {
  const digits = String(input ?? '').replace(/[\s-]/g, '');
  return /^[0-9]{8}$/.test(digits) ? digits : null;
}

/**
 * createViewerSession({
 *   WebSocket, RTCPeerConnection, url,
 *   onState(state, text),          state: idle | connecting | waiting | approved | live | ended | error
 *   onChannel(label, channel),     each of the four channels, once per peer connection
 *   onTeardown(),                  the peer connection and its channels are gone
 * })
 */
export function createViewerSession({ WebSocket, RTCPeerConnection, url, onState, onChannel, onTeardown = () => {} }) {
  let state = 'idle';
  // The signaling socket; events of one that was closed are ignored.
  const signaling = new Current();
  let joined = false;
  let iceServers = [];
  // The live connection; events of one that was closed are ignored.
  const current = new Current();
  let channels = {};
  let remoteCandidates = [];
  let chain = Promise.resolve();

  function set(next, text) {
    state = next;
    onState(next, text);
  }

  function sendRaw(message) {
    const ws = signaling.value;
    if (ws && ws.readyState === 1) ws.send(JSON.stringify(message));
  }
  const sendSignal = (payload) => sendRaw({ type: 'signal', payload });

  function closePeer() {
    const had = current.value !== null;
    for (const ch of Object.values(channels)) {
      try {
        ch.close();
      } catch {
        // already closing
      }
    }
    channels = {};
    const pc = current.value;
    if (pc) {
      pc.onicecandidate = null;
      pc.ondatachannel = null;
      pc.onconnectionstatechange = null;
      pc.close();
    }
    current.clear();
    remoteCandidates = [];
    if (had) onTeardown();
  }

  function teardown() {
    closePeer();
    chain = Promise.resolve();
    joined = false;
    if (signaling.value) {
      const old = signaling.value;
      signaling.clear();
      old.onopen = old.onmessage = old.onerror = old.onclose = null;
      try {
        old.close();
      } catch {
        // never opened
      }
    }
  }

  function ensurePeer() {
    if (current.value) return current.value;
    const conn = new RTCPeerConnection({ iceServers });
    current.set(conn);
    conn.ondatachannel = (event) => {
      const ch = event.channel;
      if (!current.is(conn) || !CHANNEL_LABELS.includes(ch.label) || channels[ch.label]) {
        ch.close();
        return;
      }
      if (ch.label === LABELS.frames) ch.binaryType = 'arraybuffer';
      channels[ch.label] = ch;
      onChannel(ch.label, ch);
    };
    conn.onicecandidate = (event) => {
      if (!current.is(conn) || !event.candidate) return;
      sendSignal(icePayload(event.candidate));
    };
    conn.onconnectionstatechange = () => {
      if (!current.is(conn)) return;
      const s = conn.connectionState;
      if (s === 'connected') set('live', TEXT.live);
      else if ((s === 'disconnected' || s === 'failed') && state === 'live') set('approved', TEXT.peerTrouble);
    };
    return conn;
  }

  async function applySignal(payload) {
    if (!isSignalPayload(payload)) return;
    if (payload.kind === SIGNAL_KINDS.offer) {
      const conn = ensurePeer();
      await conn.setRemoteDescription({ type: 'offer', sdp: payload.sdp });
      const answer = await conn.createAnswer();
      await conn.setLocalDescription(answer);
      if (!current.is(conn)) return;
      sendSignal(answerPayload(answer.sdp));
      const buffered = remoteCandidates;
      remoteCandidates = [];
      for (const candidate of buffered) {
        await conn.addIceCandidate(candidate).catch(() => {});
      }
    } else if (payload.kind === SIGNAL_KINDS.ice) {
      const candidate = candidateRecord(payload);
      const pc = current.value;
      if (!pc || !pc.remoteDescription) {
        remoteCandidates.push(candidate);
        return;
      }
      await pc.addIceCandidate(candidate).catch(() => {});
    }
  }

  function handle(message) {
    switch (message.type) {
      case 'joined':
        joined = true;
        iceServers = Array.isArray(message.iceServers) ? message.iceServers : [];
        set('waiting', TEXT.waiting);
        break;
      case 'approve':
        set('approved', TEXT.approved);
        break;
      case 'reject':
        teardown();
        set('ended', TEXT.rejected);
        break;
      case 'ended':
        teardown();
        set('ended', TEXT.ended);
        break;
      case 'share_ended':
        // The customer's side gave the path up; the code stays, and a new
        // join asks the customer again.
        teardown();
        set('ended', TEXT.shareEnded);
        break;
      case 'error': {
        const text = typeof message.message === 'string' ? message.message : TEXT.badMessage;
        if (!joined) {
          // Unknown or busy code, or a refused hello: this attempt is over.
          teardown();
          set('error', text);
        } else {
          onState(state, text);
        }
        break;
      }
      case 'signal':
        chain = chain
          .then(() => applySignal(message.payload))
          .catch((error) => onState(state, TEXT.signalFailed + (error?.message ?? String(error))));
        break;
      default:
        break;
    }
  }

  return {
    get state() {
      return state;
    },
    /** Starts a join; false (with the reason shown) when the code is not eight digits. */
    join(input) {
      const code = normalizeCode(input);
      if (!code) {
        set(state, TEXT.badCode);
        return false;
      }
      teardown();
      set('connecting', TEXT.connecting);
      const socket = new WebSocket(url);
      signaling.set(socket);
      socket.onopen = () => socket.send(JSON.stringify({ type: 'hello', role: 'viewer', code }));
      socket.onmessage = (event) => {
        if (!signaling.is(socket)) return;
        let message;
        try {
          message = JSON.parse(event.data);
        } catch {
          onState(state, TEXT.badMessage);
          return;
        }
        if (message && typeof message === 'object') handle(message);
      };
      socket.onerror = () => {
        if (!signaling.is(socket)) return;
        teardown();
        set('error', TEXT.socketFailed);
      };
      socket.onclose = () => {
        if (!signaling.is(socket)) return;
        teardown();
        set('error', TEXT.socketClosed);
      };
      return true;
    },
    leave() {
      sendRaw({ type: 'leave' });
      teardown();
      set('idle', TEXT.left);
    },
    /** The current peer connection's channel with this label, or null. */
    channel(label) {
      return channels[label] ?? null;
    },
    idle() {
      return chain;
    },
  };
}
