// Small doubles for the main page's chat, annotation and update modules.

/** A manual clock with timers; advance() runs due timers in time order. */
export function manualTimers(start = 1_700_000_000_000) {
  let now = start;
  let nextId = 1;
  const timers = new Map();
  const api = {
    now: () => now,
    setTimeout(fn, ms) {
      const id = nextId++;
      timers.set(id, { at: now + Math.max(0, ms), fn });
      return id;
    },
    clearTimeout(id) {
      timers.delete(id);
    },
    setInterval(fn, ms) {
      const id = nextId++;
      const tick = () => {
        timers.set(id, { at: now + ms, fn: tick });
        fn();
      };
      timers.set(id, { at: now + ms, fn: tick });
      return id;
    },
    clearInterval(id) {
      timers.delete(id);
    },
    pending: () => timers.size,
    /** Moves the clock forward, firing timers (and settling promises) on the way. */
    async advance(ms) {
      const end = now + ms;
      for (;;) {
        await settle();
        let due = null;
        for (const [id, timer] of timers) {
          if (timer.at <= end && (!due || timer.at < due[1].at)) due = [id, timer];
        }
        if (!due) break;
        timers.delete(due[0]);
        now = due[1].at;
        due[1].fn();
      }
      now = end;
      await settle();
    },
  };
  return api;
}

/** Lets every queued promise reaction run. */
export async function settle() {
  for (let i = 0; i < 20; i += 1) await new Promise((resolve) => setImmediate(resolve));
}

/** Records invoke() calls; answers are set per command. */
export function fakeInvoke(answers = {}) {
  const calls = [];
  const invoke = (command, args = {}) => {
    calls.push({ command, args });
    const answer = answers[command];
    if (typeof answer === 'function') return Promise.resolve().then(() => answer(args));
    return Promise.resolve(answer ?? null);
  };
  invoke.calls = calls;
  invoke.answers = answers;
  invoke.names = () => calls.map((call) => call.command);
  return invoke;
}

/** A data channel that a test opens, feeds and closes by hand. */
export class FakeDataChannel {
  constructor(label) {
    this.label = label;
    this.readyState = 'connecting';
    this.sent = [];
    this.onopen = null;
    this.onclose = null;
    this.onmessage = null;
    this.closed = false;
  }

  open() {
    this.readyState = 'open';
    this.onopen?.({});
  }

  send(data) {
    if (this.readyState !== 'open') throw new Error('InvalidStateError');
    this.sent.push(data);
  }

  close() {
    this.closed = true;
    if (this.readyState === 'closed') return;
    this.readyState = 'closed';
    this.onclose?.({});
  }

  /** Delivers one message; returns what the handler returned. */
  deliver(data) {
    return this.onmessage?.({ data });
  }
}

/** Main window double: focus and minimized flags, recorded attention requests. */
export function fakeMainWindow({ focused = true, minimized = false } = {}) {
  const win = {
    focused,
    minimized,
    attention: [],
    log: null,
    isFocused: async () => win.focused,
    isMinimized: async () => win.minimized,
    requestUserAttention: async (level) => {
      win.attention.push(level);
      win.log?.push(`attention:${level}`);
    },
  };
  return win;
}
