// Doubles for the viewer's modules: timers, sockets, peer connections, elements.
// Data channels and flush() come from ./support/fakes.js.

export function manualTimers(start = 1000) {
  let t = start;
  let next = 1;
  const pending = new Map();
  return {
    now: () => t,
    setTimeout(fn, ms) {
      const id = next++;
      pending.set(id, { at: t + ms, fn });
      return id;
    },
    clearTimeout(id) {
      pending.delete(id);
    },
    advance(ms) {
      const end = t + ms;
      for (;;) {
        let due = null;
        for (const [id, timer] of pending) {
          if (timer.at <= end && (!due || timer.at < due[1].at)) due = [id, timer];
        }
        if (!due) break;
        pending.delete(due[0]);
        t = due[1].at;
        due[1].fn();
      }
      t = end;
    },
    pendingCount: () => pending.size,
  };
}

export class FakeElement {
  constructor() {
    this.listeners = new Map();
    this.focused = false;
    this.captured = [];
  }
  addEventListener(name, fn) {
    if (!this.listeners.has(name)) this.listeners.set(name, []);
    this.listeners.get(name).push(fn);
  }
  removeEventListener(name, fn) {
    this.listeners.set(name, (this.listeners.get(name) ?? []).filter((f) => f !== fn));
  }
  dispatch(name, props = {}) {
    let prevented = false;
    const event = { type: name, preventDefault: () => (prevented = true), ...props };
    for (const fn of this.listeners.get(name) ?? []) fn(event);
    return prevented;
  }
  focus() {
    this.focused = true;
  }
  setPointerCapture(id) {
    this.captured.push(id);
  }
}

export function fakeWebSocketClass() {
  const sockets = [];
  class FakeWebSocket {
    constructor(url) {
      this.url = url;
      this.readyState = 0;
      this.sent = [];
      this.closed = false;
      sockets.push(this);
    }
    send(text) {
      if (this.readyState !== 1) throw new Error('not open');
      this.sent.push(JSON.parse(text));
    }
    close() {
      this.closed = true;
      this.readyState = 3;
    }
    // test side
    open() {
      this.readyState = 1;
      this.onopen?.({});
    }
    deliver(message) {
      this.onmessage?.({ data: typeof message === 'string' ? message : JSON.stringify(message) });
    }
  }
  return { FakeWebSocket, sockets };
}

export function fakePeerClass({ failRemote = false } = {}) {
  const peers = [];
  class FakePeer {
    constructor(config) {
      this.config = config;
      this.remoteDescription = null;
      this.localDescription = null;
      this.added = [];
      this.closed = false;
      this.log = [];
      peers.push(this);
    }
    async setRemoteDescription(desc) {
      await null;
      if (failRemote) throw new Error('bad sdp');
      this.log.push(`remote:${desc.type}`);
      this.remoteDescription = desc;
    }
    async createAnswer() {
      await null;
      return { type: 'answer', sdp: `answer-to-${this.remoteDescription.sdp}` };
    }
    async setLocalDescription(desc) {
      await null;
      this.log.push(`local:${desc.type}`);
      this.localDescription = desc;
    }
    async addIceCandidate(candidate) {
      await null;
      this.log.push(`ice:${candidate.candidate}`);
      this.added.push(candidate);
    }
    close() {
      this.closed = true;
    }
  }
  return { FakePeer, peers };
}
