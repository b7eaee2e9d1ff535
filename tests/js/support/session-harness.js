// A session controller wired to the fakes, with a trace of everything that
// matters for ordering: commands, data-channel and connection closes, and
// the chat/tools hooks.
//
//   const h = createSessionHarness();
//   h.session, h.invoke, h.timers, h.WS, h.RTC, h.Channel
//   h.trace                    ["invoke stop_stream", "close chat", "chat.detach", ...]
//   h.chatChannels / h.toolsChannels   channels handed to the hooks
//   h.ws / h.pc                the newest socket / peer connection
//   await h.connect()          start, open, "created" (code 12345678)
//   await h.server(msg)        one server frame, then wait for the chain
//   await h.toJoinRequest()    connect + "join_request", offer produced
//   await h.settle()           chain drained and promise reactions run

import { createSession } from '../../../ui/session.js';
import { createFakeChannel, createFakeInvoke, createFakeRTC, createFakeTimers, createFakeWebSocket, flush } from './fakes.js';

export const URL = 'wss://signal.test/ws';
export const ICE = [{ urls: 'stun:127.0.0.1:3478' }, { urls: 'turn:127.0.0.1:3478', username: 'u', credential: 'c' }];

export function createSessionHarness(extra = {}) {
  const trace = [];
  const timers = createFakeTimers();
  const rawInvoke = createFakeInvoke();
  const invoke = (command, args) => {
    trace.push(`invoke ${command}`);
    return rawInvoke(command, args);
  };
  for (const key of ['calls', 'names', 'callsOf', 'respond', 'fail', 'hold', 'clear']) invoke[key] = rawInvoke[key];

  const WS = createFakeWebSocket();
  const RTC = createFakeRTC();
  const Channel = createFakeChannel();
  RTC.onCreate = (pc) => {
    const create = pc.createDataChannel.bind(pc);
    pc.createDataChannel = (label, options) => {
      const channel = create(label, options);
      const close = channel.close.bind(channel);
      channel.close = () => {
        trace.push(`close ${label}`);
        close();
      };
      return channel;
    };
    const close = pc.close.bind(pc);
    pc.close = () => {
      trace.push('close pc');
      close();
    };
  };

  const chatChannels = [];
  const toolsChannels = [];
  const chat = {
    attach: (channel) => chatChannels.push(channel),
    detach: () => trace.push('chat.detach'),
    reset: () => trace.push('chat.reset'),
  };
  const tools = {
    attach: (channel) => toolsChannels.push(channel),
    detach: () => trace.push('tools.detach'),
  };
  const permissions = [];

  const session = createSession({
    invoke,
    WebSocket: WS,
    RTCPeerConnection: RTC,
    Channel,
    signalingUrl: URL,
    now: timers.now,
    setTimeout: timers.setTimeout,
    clearTimeout: timers.clearTimeout,
    chat,
    tools,
    onPermissions: (p) => permissions.push(p),
    ...extra,
  });

  const h = {
    session,
    invoke,
    timers,
    WS,
    RTC,
    Channel,
    trace,
    chatChannels,
    toolsChannels,
    permissions,
    get ws() {
      return WS.last;
    },
    get pc() {
      return RTC.last;
    },
    get snap() {
      return session.getSnapshot();
    },
    async settle() {
      await session.idle();
      await flush();
    },
    async server(message) {
      WS.last.receive(message);
      await h.settle();
    },
    async connect(code = '12345678') {
      session.start();
      WS.last.open();
      await h.server({ type: 'created', code, iceServers: ICE });
    },
    async toJoinRequest() {
      await h.connect();
      await h.server({ type: 'join_request' });
    },
    /** Server frames of the socket except "hello". */
    sentAfterHello() {
      return WS.last.messages().filter((m) => m.type !== 'hello');
    },
  };
  return h;
}
