// Test double of ui/shell.js, served in its place as /shell.js by the static
// server. Same exports; instead of a native side it has a script that the test
// drives through globals of the page:
//
//   window.__shellCalls    every call made through this module, in order, as
//                          { command, args }. invoke() records its own command
//                          and args; the other functions record "shell:<name>":
//                          "shell:emit" {event, payload}, "shell:emitTo"
//                          {label, event, payload}, "shell:getVersion" {},
//                          "shell:openUrl" {url}, "shell:isFocused" {},
//                          "shell:isMinimized" {}, "shell:requestUserAttention"
//                          {level}.
//   window.__shellAnswers  scripted answers by the same names (set it before
//                          the page loads with page.addInitScript, or any time
//                          later). An answer is
//                            - a function (args) => value, Promise or throw,
//                            - { $reject: 'text' } to reject with 'text',
//                            - { $never: true } for a call that never answers,
//                            - any other value, resolved as a JSON copy.
//                          Missing: invoke answers null, getVersion "0.4.3",
//                          isFocused/isMinimized the state in __mainWindow.
//   window.__emitEvent(name, payload)  delivers a native event to this page's
//                          listeners at once, each getting a JSON copy of the
//                          payload as the shell would; returns how many
//                          handlers it reached.
//   window.__listenerCount(name)       handlers registered for an event (wait
//                          for it before emitting: events before it are lost,
//                          as with the real shell).
//   window.__mainWindow    { focused, minimized } answered by mainWindow;
//   window.__setMainFocus(focused)     changes it and runs onFocusChanged
//                          handlers with the new boolean.
//   window.__channels      every Channel created, in order;
//   window.__sendToChannel(index, bytes) calls that channel's onmessage with an
//                          ArrayBuffer (bytes: ArrayBuffer, typed array or an
//                          array of numbers, as sent from a test); a channel's
//                          `closed` turns true when the page closes it.
//
// emit() also delivers to this page's own listeners (the shell sends it to
// every listener); emitTo() delivers here only when the label equals
// window.__shellLabel.

const w = globalThis;
w.__shellCalls ??= [];
w.__shellAnswers ??= {};
w.__mainWindow ??= { focused: true, minimized: false };
w.__channels ??= [];

const listeners = new Map();
const focusHandlers = new Set();
const NOT_SCRIPTED = Symbol('not scripted');

const jsonCopy = (v) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));

function call(command, args, fallback) {
  w.__shellCalls.push({ command, args });
  const answers = w.__shellAnswers ?? {};
  const answer = Object.hasOwn(answers, command) ? answers[command] : NOT_SCRIPTED;
  return new Promise((resolve, reject) => {
    // Answer on a later task, as a bridge round trip would.
    setTimeout(() => {
      try {
        if (answer === NOT_SCRIPTED) return resolve(fallback());
        if (typeof answer === 'function') return resolve(answer(args));
        if (answer && typeof answer === 'object' && Object.hasOwn(answer, '$reject')) {
          return reject(answer.$reject);
        }
        if (answer && typeof answer === 'object' && answer.$never) return undefined;
        return resolve(jsonCopy(answer));
      } catch (error) {
        return reject(error);
      }
    }, 0);
  });
}

function deliver(event, payload) {
  const handlers = listeners.get(event);
  if (!handlers) return 0;
  let reached = 0;
  for (const handler of [...handlers]) {
    // As in the shell: one failing handler is logged and the rest still run.
    try {
      handler(jsonCopy(payload));
    } catch (error) {
      console.error(error);
    }
    reached++;
  }
  return reached;
}

w.__emitEvent = (event, payload) => deliver(event, payload);
w.__listenerCount = (event) => listeners.get(event)?.size ?? 0;

w.__setMainFocus = (focused) => {
  w.__mainWindow.focused = focused;
  for (const handler of [...focusHandlers]) handler(focused);
};

w.__sendToChannel = (index, bytes) => {
  const channel = w.__channels[index];
  if (!channel) throw new Error(`no channel ${index}`);
  let buffer;
  if (bytes instanceof ArrayBuffer) buffer = bytes.slice(0);
  else if (ArrayBuffer.isView(bytes)) buffer = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
  else buffer = Uint8Array.from(bytes).buffer;
  channel.onmessage?.(buffer);
};

export function invoke(command, args = {}) {
  return call(command, args, () => null);
}

export function listen(event, handler) {
  if (!listeners.has(event)) listeners.set(event, new Set());
  // A wrapper per call, so listening twice with one handler gives two
  // subscriptions that unlisten separately.
  const entry = (payload) => handler(payload);
  listeners.get(event).add(entry);
  const unlisten = () => {
    listeners.get(event)?.delete(entry);
  };
  return Promise.resolve(unlisten);
}

export function emit(event, payload) {
  const sent = call('shell:emit', { event, payload }, () => null);
  return sent.then((result) => {
    deliver(event, payload);
    return result;
  });
}

export function emitTo(label, event, payload) {
  const sent = call('shell:emitTo', { label, event, payload }, () => null);
  return sent.then((result) => {
    if (label === w.__shellLabel) deliver(event, payload);
    return result;
  });
}

export class Channel {
  constructor() {
    this.onmessage = null;
    this.closed = false;
    this.id = w.__channels.length;
    w.__channels.push(this);
  }

  close() {
    this.closed = true;
  }

  toJSON() {
    return { __channel: this.id };
  }
}

export function getVersion() {
  return call('shell:getVersion', {}, () => '0.4.3');
}

export function openUrl(url) {
  return call('shell:openUrl', { url }, () => null);
}

export const mainWindow = {
  isFocused: () => call('shell:isFocused', {}, () => Boolean(w.__mainWindow.focused)),
  isMinimized: () => call('shell:isMinimized', {}, () => Boolean(w.__mainWindow.minimized)),
  requestUserAttention: (level) => call('shell:requestUserAttention', { level }, () => null),
  onFocusChanged(handler) {
    const entry = (focused) => handler(focused);
    focusHandlers.add(entry);
    return Promise.resolve(() => focusHandlers.delete(entry));
  },
};
