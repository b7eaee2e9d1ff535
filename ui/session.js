/**
 * Session controller of the main page: session state, signaling socket,
 * access code, status text and the customer's consent.
 *
 * ## Factory
 *
 *   const session = createSession({
 *     invoke,              // (command, args) => Promise; the shell's invoke
 *     WebSocket,           // WebSocket constructor (signaling)
 *     RTCPeerConnection,   // RTCPeerConnection constructor
 *     Channel,             // the shell's native-to-page message channel constructor
 *     signalingUrl,        // "wss://…/ws", fixed for the page's life
 *     now,                 // () => ms since the epoch           (default Date.now)
 *     setTimeout,          // (fn, ms) => id                     (default globalThis.setTimeout)
 *     clearTimeout,        // (id) => void                       (default globalThis.clearTimeout)
 *     chat,                // optional chat plug-in, see "Hooks"
 *     tools,               // optional annotation plug-in, see "Hooks"
 *     onPermissions,       // optional (permissions) => void: result of the
 *                          //   get_permissions refresh after a failed injection
 *   });
 *
 * ## Actions
 *
 *   session.start()               "지원 받기": fresh socket, code requested with "hello"
 *   session.approve()             "접속 승인": consent given; queued signals go out after "approve"
 *   session.reject()              "거절": "reject", peer teardown, back to waiting (same code)
 *   session.end()                 "즉시 종료": "leave", teardown, socket closed, state "ended"
 *   session.dispose()             the page's view goes away: leave with "leave", nothing else
 *   session.selectMonitor(id)     the monitor chooser's choice (read when capture starts)
 *   session.dismissInputFailure() "닫기" on the input-failure panel
 *   session.inputFailed(error)    an input event the native side accepted failed
 *                                 later ("input-failure"): shown like a refused
 *                                 inject_input
 *   session.setStatus(text)       for the chat, annotation and update modules
 *   session.sendSignal(payload)   queue (before consent) or send a signal payload
 *   session.idle()                Promise: the message chain has handled every server message so far
 *
 * ## Observable state
 *
 *   session.getSnapshot() -> Snapshot (a new frozen object after every change)
 *   session.subscribe(listener) -> unsubscribe; listener(snapshot) is called
 *     synchronously after each change.
 *
 *   Snapshot = {
 *     state,           "idle" | "waiting" | "join_request" | "live" | "ended" | "error"
 *     code,            access code as received, "--------" when none
 *     codeDisplay,     the code with its first eight-digit run as "1234 5678"
 *     status,          the status text (plain text; render with textContent)
 *     startTime,       session start time in ms since the epoch, or null
 *     selectedMonitor, the monitor chooser's choice
 *     sharedMonitor,   the monitor of the current share, or null: the choice
 *                      taken once at approval; start_capture and the overlay
 *                      name this one
 *     inputFailure,    input-failure panel text, or null (panel hidden)
 *     approved,        the customer's consent for the current peer link
 *   }
 *
 * ## Consent belongs to one join request
 *
 *   The customer's Approve answers the latest "join_request" and nothing
 *   else: "approve" and "reject" echo the request's `requestId` (when the
 *   server sent one), and "approved"/"peer_ready" make the session live only
 *   while that answer stands: not before the customer has clicked, not after
 *   a newer "join_request", not after peer teardown, and not when they name
 *   another request.
 *
 * ## Hooks for the chat and annotation modules
 *
 *   chat = {
 *     attach(channel)  the "chat" data channel was created (not yet open);
 *                      install its handlers, keep it as the current chat channel
 *     detach()         peer teardown: mark the chat channel closed (hide the
 *                      panel) and forget it; the controller closes the channel
 *                      right after this call, then invokes hide_chat_toast
 *     reset()          Start: empty the chat history and the chat input
 *   }
 *   tools = {
 *     attach(channel)  the "tools" data channel was created (not yet open)
 *     detach()         peer teardown, called right after the controller closed
 *                      the "tools" channel: forget it, set the overlay backoff
 *                      deadline to 0 and, if the overlay is open, clear the
 *                      flag, replace the tools chain and invoke hide_overlay
 *                      (not waited for, failure ignored)
 *   }
 *   Hook failures are caught so that teardown always runs to its end.
 *
 * ## A share the page gives up is ended everywhere
 *
 *   When the page ends an approved share on its own (the path to the
 *   supporter is lost, the one ICE restart failed), it sends the server
 *   {"type":"peer_lost","requestId":…} naming the approved request (without
 *   the id when the server sent none). The server then ends the share for the
 *   supporter and takes a new join on the same code.
 */

import { LABELS } from './common/channels.js';
import { Current } from './common/current.js';
import { errorText, isErrorObject } from './common/error-text.js';
import { createPeerLink, TEXT as PEER_TEXT } from './peer-link.js';
import { createInputRelay, fireAndForget, startFrameRelay } from './relays.js';

export const NO_CODE = '--------';

export const TEXT = Object.freeze({
  initial: '지원 받기를 누르면 접속 코드가 발급됩니다.',
  connecting: '시그널링 서버에 연결 중…',
  socketFailed: (url) => `시그널링 연결 실패: ${url}`,
  socketClosed: '시그널링 연결이 끊겼습니다.',
  badMessage: (error) => `서버 메시지를 처리하지 못했습니다: ${error}`,
  created: '접속 코드를 지원자에게 알려주세요. 연결을 기다리는 중…',
  joinRequest: '지원자가 접속을 요청했습니다. 승인하면 바로 화면이 공유됩니다.',
  prepareFailed: (error) => `연결 준비에 실패했습니다: ${error}`,
  live: '원격 지원이 진행 중입니다. 언제든지 즉시 종료할 수 있습니다.',
  shareFailed: '화면 공유를 시작하지 못했습니다.',
  signalTooEarly: '연결 준비가 끝나기 전에 응답이 도착했습니다. 다시 시도해 주세요.',
  peerLeft: '지원자 연결이 끊어졌습니다. 같은 코드로 다시 접속을 기다립니다.',
  ended: '세션이 종료되었습니다. 지원 받기를 다시 눌러 새 코드를 받아 주세요.',
  starting: '화면 공유를 시작하는 중입니다…',
  captureFailed: (error) => `화면 캡처를 시작하지 못했습니다: ${error}`,
  rejected: '접속을 거절했습니다. 다시 대기 중입니다.',
  endedByCustomer: '지원을 종료했습니다.',
  pathLost: PEER_TEXT.restartFailed,
});

/** The first run of eight digits as two groups of four; anything else unchanged. */
export function formatCode(code) {
  return String(code).replace(/(\d{4})(\d{4})/, '$1 $2');
}

// Calls invoke and turns a synchronous throw into a rejection.
function call(invoke, command, args) {
  return new Promise((resolve) => resolve(invoke(command, args)));
}

const OPEN = 1; // WebSocket.OPEN

// A request id is opaque: a string or a number, echoed as it came.
function requestIdOf(message) {
  const id = message.requestId;
  return typeof id === 'string' || typeof id === 'number' ? id : undefined;
}

export function createSession(options) {
  const {
    invoke,
    WebSocket: WebSocketCtor,
    RTCPeerConnection,
    Channel,
    signalingUrl,
    now = () => Date.now(),
    setTimeout: setTimer = (fn, ms) => globalThis.setTimeout(fn, ms),
    clearTimeout: clearTimer = (id) => globalThis.clearTimeout(id),
    chat = null,
    tools = null,
    onPermissions = null,
  } = options;

  let state = 'idle';
  let code = NO_CODE;
  let status = TEXT.initial;
  // The signaling socket of this session; events of a forgotten one are ignored.
  const socket = new Current();
  let chain = Promise.resolve();
  let iceServers = [];
  let approved = false;
  let queue = [];
  let startTime = null;
  let selectedMonitor = 0;
  let sharedMonitor = null;
  let inputFailure = null;
  let frameRelay = null;
  // The latest join request ({ requestId } as the server sent it) and the one
  // the customer approved; both go with peer teardown.
  let request = null;
  let answered = null;

  const listeners = new Set();
  let snapshot = null;

  function buildSnapshot() {
    return Object.freeze({
      state,
      code,
      codeDisplay: formatCode(code),
      status,
      startTime,
      selectedMonitor,
      sharedMonitor,
      inputFailure,
      approved,
    });
  }

  function publish() {
    const next = buildSnapshot();
    if (snapshot && Object.keys(next).every((key) => next[key] === snapshot[key])) return;
    snapshot = next;
    for (const listener of [...listeners]) {
      try {
        listener(snapshot);
      } catch (error) {
        console.error(error);
      }
    }
  }
  snapshot = buildSnapshot();

  function setStatus(text) {
    status = String(text);
    publish();
  }

  function setState(next, text) {
    state = next;
    if (text !== undefined) status = text;
    publish();
  }

  function hook(plugin, name, ...args) {
    if (!plugin || typeof plugin[name] !== 'function') return;
    try {
      plugin[name](...args);
    } catch (error) {
      console.error(error);
    }
  }

  // Sent only while the socket is open; otherwise lost without notice.
  function send(message) {
    const ws = socket.value;
    if (!ws || ws.readyState !== OPEN) return;
    try {
      ws.send(JSON.stringify(message));
    } catch {
      // lost like any message on a socket that is going away
    }
  }

  function sendSignal(payload) {
    if (!approved) {
      queue.push(payload);
      return;
    }
    send({ type: 'signal', payload });
  }

  function flushQueue() {
    const pending = queue;
    queue = [];
    for (const payload of pending) send({ type: 'signal', payload });
  }

  function markApproved() {
    approved = true;
    flushQueue();
    if (startTime === null) startTime = now();
  }

  const inputRelay = createInputRelay({
    invoke,
    setTimeout: setTimer,
    clearTimeout: clearTimer,
    getFailureText: () => inputFailure,
    setFailureText: (text) => {
      inputFailure = text;
      publish();
    },
    onPermissions: (permissions) => {
      if (typeof onPermissions === 'function') onPermissions(permissions);
    },
  });

  const peer = createPeerLink({
    RTCPeerConnection,
    setTimeout: setTimer,
    clearTimeout: clearTimer,
    iceServers: () => iceServers,
    sendSignal,
    setStatus,
    onInputEvent: (event) => inputRelay.relay(event),
    onChatChannel: (channel) => hook(chat, 'attach', channel),
    onToolsChannel: (channel) => hook(tools, 'attach', channel),
    onFramesOpen: (dataChannel) => {
      frameRelay?.stop();
      frameRelay = startFrameRelay({ dataChannel, invoke, Channel });
    },
    canSignal: () => socket.value !== null && socket.value.readyState === OPEN,
    // Nothing reaches the supporter any more: the share ends here, without
    // waiting for the server to notice. The code stays for a new join.
    onPathLost: () => {
      giveUp();
      setState('waiting', TEXT.pathLost);
    },
  });

  // Peer teardown, step by step in this order: what feeds a later step stops
  // first (watchdog, consent, clock, pending input), the supporter's channels
  // close before the connection that carries them, and the stream stops last.
  // A step whose object is gone does nothing; its commands are not waited for.
  const TEARDOWN_STEPS = [
    function cancelWatchdog() {
      peer.cancelWatchdog();
      peer.clearRestartFlag();
    },
    function withdrawConsent() {
      approved = false;
      queue = [];
      request = null; // an earlier Approve is spent
      answered = null;
      sharedMonitor = null;
    },
    function stopClock() {
      startTime = null;
    },
    function dropPendingInput() {
      inputRelay.cancel();
    },
    function closeChat() {
      hook(chat, 'detach');
      peer.closeChannel(LABELS.chat);
    },
    function hideChatToast() {
      fireAndForget(invoke, 'hide_chat_toast');
    },
    function closeToolsAndOverlay() {
      peer.closeChannel(LABELS.tools);
      hook(tools, 'detach'); // lifts the overlay backoff, then hides the overlay it opened
    },
    function closeInput() {
      peer.closeChannel(LABELS.input);
    },
    function closeFrames() {
      peer.closeChannel(LABELS.frames);
    },
    function closeConnection() {
      peer.closeConnection();
    },
    function forgetRemoteCandidates() {
      peer.clearRemote();
    },
    function forgetFrameChannel() {
      frameRelay?.stop();
      frameRelay = null;
    },
    function stopStream() {
      fireAndForget(invoke, 'stop_stream');
    },
  ];

  function peerTeardown() {
    for (const step of TEARDOWN_STEPS) step();
    publish();
  }

  // Teardown the customer did not ask for. While a supporter was approved
  // the server still holds that approval (answering every other supporter
  // "busy") and the supporter still waits for the picture: "peer_lost" ends
  // the share there too, so that the code takes a new join and a new
  // approval. Only the approved request is named; without one nothing is sent.
  function giveUp() {
    const lost = approved ? answered : null;
    if (lost) {
      const requestId = lost.requestId;
      send(requestId === undefined ? { type: 'peer_lost' } : { type: 'peer_lost', requestId });
    }
    peerTeardown();
  }

  function leave(withLeave) {
    if (withLeave) send({ type: 'leave' });
    peerTeardown();
    const old = socket.value;
    socket.clear();
    if (old) {
      try {
        old.close();
      } catch {
        // already closed
      }
    }
  }

  // The monitor of this share, taken from the chooser once: the server's
  // "approved" after the customer's click names the same one.
  function shareMonitor() {
    if (sharedMonitor === null) sharedMonitor = selectedMonitor;
    return sharedMonitor;
  }

  async function startShare() {
    const monitorId = shareMonitor();
    markApproved();
    setState('live', TEXT.live);
    try {
      await call(invoke, 'start_capture', { monitorId });
      await peer.ensure();
    } catch (error) {
      setState('error', isErrorObject(error) ? error.message : TEXT.shareFailed);
    }
  }

  async function handleMessage(message) {
    switch (message.type) {
      case 'created':
        code = typeof message.code === 'string' || typeof message.code === 'number' ? String(message.code) : NO_CODE;
        iceServers = Array.isArray(message.iceServers) ? message.iceServers : [];
        setState('waiting', TEXT.created);
        return;
      case 'waiting':
        setState('waiting');
        return;
      case 'join_request':
        request = { requestId: requestIdOf(message) };
        answered = null;
        setState('join_request', TEXT.joinRequest);
        peer.ensure().catch((error) => setStatus(TEXT.prepareFailed(errorText(error))));
        return;
      case 'approved':
      case 'peer_ready':
        // The server's word alone shares nothing: it must follow the
        // customer's answer to the request now shown.
        if (!coversApproval(message)) return;
        await startShare();
        return;
      case 'signal':
        if (!peer.hasConnection()) {
          setStatus(TEXT.signalTooEarly);
          return;
        }
        await peer.applyRemoteSignal(message.payload);
        return;
      case 'peer_left':
        peerTeardown();
        setState('waiting', TEXT.peerLeft);
        return;
      case 'ended':
        code = NO_CODE;
        setState('ended', TEXT.ended);
        leave(false);
        return;
      case 'error':
        setState('error', message.message == null ? '' : String(message.message));
        return;
      default:
        // other types are ignored
    }
  }

  // One text message of the signaling socket.
  async function handleSocketText(data, from) {
    // Messages of a socket that has been replaced or closed by us belong to
    // an abandoned session.
    if (!socket.is(from)) return;
    try {
      await handleMessage(JSON.parse(data));
    } catch (error) {
      setStatus(TEXT.badMessage(errorText(error)));
    }
  }

  function start() {
    leave(false);
    chain = Promise.resolve();
    hook(chat, 'reset');
    setState('waiting', TEXT.connecting);
    openSignaling();
  }

  // A fresh signaling socket that says "hello" once open. Events of a socket
  // we have forgotten are ignored: a late close of the previous socket must
  // not overwrite the new session's status.
  function openSignaling() {
    let ws;
    try {
      ws = new WebSocketCtor(signalingUrl);
    } catch {
      setState('error', TEXT.socketFailed(signalingUrl));
      return;
    }
    socket.set(ws);
    ws.onopen = () => {
      if (socket.is(ws)) send({ type: 'hello', role: 'agent' });
    };
    ws.onmessage = (event) => {
      if (!socket.is(ws)) return;
      const data = event.data;
      chain = chain.then(() => handleSocketText(data, ws));
    };
    ws.onerror = () => {
      if (socket.is(ws)) setState('error', TEXT.socketFailed(signalingUrl));
    };
    ws.onclose = () => {
      if (!socket.is(ws)) return;
      if (state === 'waiting' || state === 'live') setStatus(TEXT.socketClosed);
    };
  }

  function answer(type) {
    const requestId = request?.requestId;
    send(requestId === undefined ? { type } : { type, requestId });
  }

  function coversApproval(message) {
    if (!answered) return false;
    const named = requestIdOf(message);
    return named === undefined || answered.requestId === undefined || named === answered.requestId;
  }

  function approve() {
    answer('approve');
    answered = request ?? { requestId: undefined };
    const monitorId = shareMonitor();
    markApproved();
    setState('live', TEXT.starting);
    call(invoke, 'start_capture', { monitorId }).catch((error) =>
      setStatus(TEXT.captureFailed(errorText(error))),
    );
    peer.ensure().catch((error) => setStatus(TEXT.prepareFailed(errorText(error))));
    peer.armWatchdog();
  }

  function reject() {
    answer('reject');
    peerTeardown();
    setState('waiting', TEXT.rejected);
  }

  function end() {
    leave(true);
    code = NO_CODE;
    setState('ended', TEXT.endedByCustomer);
  }

  function dispose() {
    leave(true);
  }

  async function idle() {
    let current;
    do {
      current = chain;
      await current;
    } while (current !== chain);
  }

  return {
    getSnapshot: () => snapshot,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    start,
    approve,
    reject,
    end,
    dispose,
    selectMonitor(id) {
      selectedMonitor = Number(id);
      publish();
    },
    dismissInputFailure() {
      inputFailure = null;
      publish();
    },
    inputFailed: (error) => inputRelay.fail(error),
    setStatus,
    sendSignal,
    idle,
  };
}
