// Fakes of the browser and shell objects that the page scripts take as
// collaborators, for node tests. Everything is synchronous and scripted by
// the test; nothing touches the network or real timers.
//
//   flush()                   let every pending promise reaction run
//   createFakeTimers(start)   now(), setTimeout, clearTimeout, advance(ms)
//   createFakeInvoke()        the shell's invoke(command, args), recording calls
//   createFakeWebSocket()     a WebSocket class; the test plays the server
//   createFakeRTC()           an RTCPeerConnection class with FakeDataChannels
//   FakeDataChannel           an RTCDataChannel the test opens, feeds, drains
//   createFakeChannel()       the shell's Channel class (native-to-page frames)
//   FakeEventTarget           on<type> properties plus addEventListener
//
// Classes are made by factories so that each test has its own `instances`.

/** Resolves after every promise reaction that is queued (also chained ones) has run. */
export async function flush() {
  for (let i = 0; i < 3; i += 1) await new Promise((resolve) => setImmediate(resolve));
}

/**
 * Events both ways the page code may listen: `target.onopen = fn` and
 * `target.addEventListener('open', fn)`. dispatch(type, fields) calls the
 * property handler first, then the listeners, with an event object
 * {type, target, ...fields}.
 */
export class FakeEventTarget {
  #listeners = new Map();

  addEventListener(type, handler) {
    if (!this.#listeners.has(type)) this.#listeners.set(type, new Set());
    this.#listeners.get(type).add(handler);
  }

  removeEventListener(type, handler) {
    this.#listeners.get(type)?.delete(handler);
  }

  dispatch(type, fields = {}) {
    const event = { type, target: this, ...fields };
    const property = this[`on${type}`];
    if (typeof property === 'function') property.call(this, event);
    for (const handler of [...(this.#listeners.get(type) ?? [])]) handler.call(this, event);
    return event;
  }
}

/**
 * Fake clock and timers. Timers fire only inside advance(ms), in due order
 * (ties in creation order), with now() set to their due time; pending
 * promise reactions are flushed before and after each timer.
 *
 *   timers.now()              current fake time in ms
 *   timers.setTimeout(fn, ms) / timers.clearTimeout(id)
 *   await timers.advance(ms)  move time forward, firing due timers
 *   timers.pending()          [{id, due, ms}] of timers not yet fired
 */
export function createFakeTimers(start = 1_700_000_000_000) {
  let current = start;
  let nextId = 1;
  const timers = new Map();

  return {
    now: () => current,
    setTimeout(fn, ms = 0) {
      const id = nextId++;
      timers.set(id, { id, fn, due: current + Math.max(0, Number(ms) || 0), ms });
      return id;
    },
    clearTimeout(id) {
      timers.delete(id);
    },
    pending: () => [...timers.values()].map(({ id, due, ms }) => ({ id, due, ms })),
    async advance(ms) {
      const target = current + ms;
      for (;;) {
        await flush();
        let next = null;
        for (const timer of timers.values()) {
          if (timer.due <= target && (!next || timer.due < next.due)) next = timer;
        }
        if (!next) break;
        timers.delete(next.id);
        current = next.due;
        next.fn();
      }
      current = target;
      await flush();
    },
  };
}

/**
 * The shell's invoke. Every call is recorded as {command, args, at} (at =
 * index); by default it resolves with null on a later microtask.
 *
 *   invoke.calls                  all calls in order
 *   invoke.names()                their command names
 *   invoke.callsOf(command)       the calls of one command
 *   invoke.respond(command, fn)   fn(args) gives the result (may return a
 *                                 promise or throw, which rejects the call)
 *   invoke.fail(command, error)   reject every call of command with error
 *                                 (e.g. a Korean error string, as the shell does)
 *   invoke.hold(command)          calls of command stay pending; returns
 *                                 {resolve(value), reject(error)} that settle
 *                                 all held calls so far
 *   invoke.clear()                forget the recorded calls
 */
export function createFakeInvoke() {
  const handlers = new Map();
  const calls = [];

  function invoke(command, args = {}) {
    calls.push({ command, args });
    const handler = handlers.get(command);
    if (!handler) return Promise.resolve(null);
    return new Promise((resolve) => resolve(handler(args)));
  }
  invoke.calls = calls;
  invoke.names = () => calls.map((call) => call.command);
  invoke.callsOf = (command) => calls.filter((call) => call.command === command);
  invoke.respond = (command, fn) => handlers.set(command, fn);
  invoke.fail = (command, error) =>
    handlers.set(command, () => {
      throw error;
    });
  invoke.hold = (command) => {
    const held = [];
    handlers.set(command, () => new Promise((resolve, reject) => held.push({ resolve, reject })));
    return {
      resolve: (value = null) => held.splice(0).forEach((h) => h.resolve(value)),
      reject: (error) => held.splice(0).forEach((h) => h.reject(error)),
    };
  };
  invoke.clear = () => calls.splice(0);
  return invoke;
}

/**
 * A WebSocket class whose server side the test plays.
 *
 *   const WS = createFakeWebSocket();  new WS(url) as the page does
 *   WS.instances / WS.last             sockets made so far / the newest
 *   WS.failNextConstruct = true        the next constructor throws SyntaxError
 *   ws.open()                          server accepts: readyState 1, "open"
 *   ws.receive(obj | text)             a server frame (objects sent as JSON)
 *   ws.fail()                          "error" then "close" (code 1006)
 *   ws.serverClose()                   "close" (code 1000)
 *   ws.sent / ws.messages()            frames the page sent (text / parsed)
 *   ws.closeCalls                      how often the page called close()
 *
 * send() before open throws like a browser; after close it is discarded.
 * close() by the page moves to CLOSING and delivers "close" on a microtask.
 */
export function createFakeWebSocket() {
  class FakeWebSocket extends FakeEventTarget {
    static CONNECTING = 0;
    static OPEN = 1;
    static CLOSING = 2;
    static CLOSED = 3;
    static instances = [];
    static failNextConstruct = false;
    static get last() {
      return FakeWebSocket.instances.at(-1) ?? null;
    }

    constructor(url) {
      super();
      if (FakeWebSocket.failNextConstruct) {
        FakeWebSocket.failNextConstruct = false;
        throw new SyntaxError(`bad url ${url}`);
      }
      this.url = url;
      this.readyState = 0;
      this.sent = [];
      this.closeCalls = 0;
      FakeWebSocket.instances.push(this);
    }

    send(data) {
      if (this.readyState === 0) throw new Error('InvalidStateError: still connecting');
      if (this.readyState !== 1) return;
      this.sent.push(data);
    }

    close() {
      this.closeCalls += 1;
      if (this.readyState >= 2) return;
      this.readyState = 2;
      queueMicrotask(() => {
        this.readyState = 3;
        this.dispatch('close', { code: 1000, wasClean: true });
      });
    }

    messages() {
      return this.sent.map((text) => JSON.parse(text));
    }

    open() {
      this.readyState = 1;
      this.dispatch('open');
    }

    receive(message) {
      this.dispatch('message', { data: typeof message === 'string' ? message : JSON.stringify(message) });
    }

    fail() {
      this.readyState = 3;
      this.dispatch('error');
      this.dispatch('close', { code: 1006, wasClean: false });
    }

    serverClose() {
      this.readyState = 3;
      this.dispatch('close', { code: 1000, wasClean: true });
    }
  }
  return FakeWebSocket;
}

/**
 * An RTCDataChannel. States "connecting" → open() → "open" → close() →
 * "closed" (the "close" event follows on a microtask).
 *
 *   ch.open()                 "open" event
 *   ch.receive(data)          a message from the supporter ("message" event)
 *   ch.sent                   what the page sent, unchanged
 *   ch.bufferAfterSend = n    bufferedAmount becomes n after each send
 *                             (default: unchanged, i.e. drained at once)
 *   ch.failSend = true        send() throws after the state check
 *   ch.drain(to = 0)          bufferedAmount := to; fires "bufferedamountlow"
 *                             when it falls to the threshold or below
 *   ch.closeCalls             how often close() was called
 */
export class FakeDataChannel extends FakeEventTarget {
  constructor(label, options = {}) {
    super();
    this.label = label;
    this.options = options;
    this.ordered = options.ordered ?? true;
    this.readyState = 'connecting';
    this.binaryType = 'blob';
    this.bufferedAmount = 0;
    this.bufferedAmountLowThreshold = 0;
    this.bufferAfterSend = null;
    this.failSend = false;
    this.sent = [];
    this.closeCalls = 0;
  }

  send(data) {
    if (this.readyState !== 'open') throw new Error('InvalidStateError: channel not open');
    if (this.failSend) throw new Error('OperationError: send failed');
    this.sent.push(data);
    if (this.bufferAfterSend !== null) this.bufferedAmount = this.bufferAfterSend;
  }

  close() {
    this.closeCalls += 1;
    if (this.readyState === 'closing' || this.readyState === 'closed') return;
    this.readyState = 'closed';
    queueMicrotask(() => this.dispatch('close'));
  }

  open() {
    this.readyState = 'open';
    this.dispatch('open');
  }

  receive(data) {
    this.dispatch('message', { data });
  }

  drain(to = 0) {
    const was = this.bufferedAmount;
    this.bufferedAmount = to;
    if (was > this.bufferedAmountLowThreshold && to <= this.bufferedAmountLowThreshold) {
      this.dispatch('bufferedamountlow');
    }
  }
}

/**
 * An RTCPeerConnection class. Descriptions and candidates are recorded, not
 * negotiated; the test drives states and candidates.
 *
 *   const RTC = createFakeRTC();
 *   RTC.instances / RTC.last
 *   RTC.failNextConstruct = error     the next constructor throws it
 *   RTC.onCreate = (pc) => {...}      runs inside the constructor (set holds, failures)
 *   pc.config                         the configuration passed in
 *   pc.channels / pc.channel(label)   FakeDataChannels in creation order
 *   pc.log                            [method, argument] for every API call, in order
 *   pc.hold(method)                   calls of "createOffer", "setLocalDescription",
 *                                     "setRemoteDescription" or "addIceCandidate" wait
 *                                     until the returned release() is called
 *   pc.fail[method] = error           that method rejects with error
 *   pc.rejectCandidate = (c) => bool  addIceCandidate rejects for these
 *   pc.added                          candidates that were added
 *   pc.emitCandidate({candidate, sdpMid, sdpMLineIndex} | null)   "icecandidate"
 *   pc.setConnectionState(s)          "connectionstatechange"
 *   pc.setIceConnectionState(s)       "iceconnectionstatechange"
 *   pc.closed                         close() was called
 *
 * createOffer resolves {type: "offer", sdp: "offer-<n>"} ("offer-<n>-restart"
 * with iceRestart); n counts offers of this connection from 1.
 */
export function createFakeRTC() {
  class FakeRTCPeerConnection extends FakeEventTarget {
    static instances = [];
    static failNextConstruct = null;
    static onCreate = null;
    static get last() {
      return FakeRTCPeerConnection.instances.at(-1) ?? null;
    }

    constructor(config) {
      super();
      if (FakeRTCPeerConnection.failNextConstruct) {
        const error = FakeRTCPeerConnection.failNextConstruct;
        FakeRTCPeerConnection.failNextConstruct = null;
        throw error;
      }
      this.config = config;
      this.channels = [];
      this.log = [];
      this.added = [];
      this.fail = {};
      this.rejectCandidate = null;
      this.holds = new Map();
      this.offers = 0;
      this.localDescription = null;
      this.remoteDescription = null;
      this.connectionState = 'new';
      this.iceConnectionState = 'new';
      this.signalingState = 'stable';
      this.closed = false;
      FakeRTCPeerConnection.instances.push(this);
      FakeRTCPeerConnection.onCreate?.(this);
    }

    hold(method) {
      let release;
      const gate = new Promise((resolve) => {
        release = resolve;
      });
      this.holds.set(method, gate);
      return () => {
        this.holds.delete(method);
        release();
      };
    }

    async #step(method, argument) {
      this.log.push([method, argument]);
      const gate = this.holds.get(method);
      if (gate) await gate;
      if (this.fail[method]) throw this.fail[method];
    }

    channel(label) {
      return this.channels.find((ch) => ch.label === label) ?? null;
    }

    createDataChannel(label, options) {
      this.log.push(['createDataChannel', label]);
      if (this.closed) throw new Error('InvalidStateError: connection closed');
      if (this.fail.createDataChannel) throw this.fail.createDataChannel;
      const channel = new FakeDataChannel(label, options);
      this.channels.push(channel);
      return channel;
    }

    async createOffer(options) {
      await this.#step('createOffer', options);
      this.offers += 1;
      return { type: 'offer', sdp: `offer-${this.offers}${options?.iceRestart ? '-restart' : ''}` };
    }

    async setLocalDescription(description) {
      await this.#step('setLocalDescription', description);
      this.localDescription = description;
    }

    async setRemoteDescription(description) {
      await this.#step('setRemoteDescription', description);
      this.remoteDescription = description;
    }

    async addIceCandidate(candidate) {
      await this.#step('addIceCandidate', candidate);
      if (this.rejectCandidate?.(candidate)) throw new Error('OperationError: bad candidate');
      this.added.push(candidate);
    }

    close() {
      this.log.push(['close']);
      this.closed = true;
      this.connectionState = 'closed';
      this.iceConnectionState = 'closed';
      this.signalingState = 'closed';
    }

    emitCandidate(candidate) {
      this.dispatch('icecandidate', { candidate });
    }

    setConnectionState(state) {
      this.connectionState = state;
      this.dispatch('connectionstatechange');
    }

    setIceConnectionState(state) {
      this.iceConnectionState = state;
      this.dispatch('iceconnectionstatechange');
    }
  }
  return FakeRTCPeerConnection;
}

/**
 * The shell's Channel (ordered native-to-page binary messages).
 *
 *   const Channel = createFakeChannel();
 *   Channel.instances / Channel.last
 *   channel.deliver(arrayBuffer)   the native side sends one frame message
 *   channel.closed                 the page closed its end
 */
export function createFakeChannel() {
  class FakeChannel {
    static instances = [];
    static get last() {
      return FakeChannel.instances.at(-1) ?? null;
    }

    constructor() {
      this.onmessage = null;
      this.closed = false;
      this.id = FakeChannel.instances.length + 1;
      FakeChannel.instances.push(this);
    }

    deliver(data) {
      this.onmessage?.(data);
    }

    close() {
      this.closed = true;
    }

    toJSON() {
      return { __channel: this.id };
    }
  }
  return FakeChannel;
}
