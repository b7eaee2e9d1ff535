// Page interface to the native shell, shared by the three pages.
//
// Commands go over the Qt web channel ("bridge" object, one per window).
// Frame channels (`Channel`) are streamed loopback fetches that the shell
// answers per channel with a one-time token: binary frames arrive as
// ArrayBuffers without any re-encoding.
/* global qt */
import { pumpMessages } from './channel-reader.js';
import { QWebChannel } from './qwebchannel.js';

const bridgeReady = new Promise((resolve, reject) => {
  if (typeof qt === 'undefined' || !qt.webChannelTransport) {
    reject('셸 연결을 찾을 수 없습니다');
    return;
  }
  new QWebChannel(qt.webChannelTransport, (channel) => {
    const bridge = channel.objects.bridge;
    bridge.event.connect(dispatchEvent);
    bridge.focusChanged.connect((focused) => {
      for (const handler of [...focusHandlers]) handler(focused);
    });
    resolve(bridge);
  });
});
bridgeReady.catch(() => {});

function callBridge(method, ...args) {
  return bridgeReady.then((bridge) => new Promise((resolve) => bridge[method](...args, resolve)));
}

function unwrap(envelopeText) {
  const envelope = JSON.parse(envelopeText);
  if (envelope.ok) return envelope.value;
  throw envelope.error;
}

// Calls reach the shell in the order they were made: each waits until the
// one before it has been handed over (not until it is answered).
let sendChain = Promise.resolve();

/** Invokes a native command; resolves with its JSON result, rejects with its error string. */
export function invoke(command, args = {}) {
  return new Promise((resolve, reject) => {
    sendChain = sendChain.then(async () => {
      try {
        const bridge = await bridgeReady;
        await openChannels(args);
        bridge.call(String(command), JSON.stringify(args ?? {}), (envelopeText) => {
          try {
            resolve(unwrap(envelopeText));
          } catch (error) {
            reject(error);
          }
        });
      } catch (error) {
        reject(typeof error === 'string' ? error : String(error?.message ?? error));
      }
    });
  });
}

const listeners = new Map(); // event name -> Set of handlers

function dispatchEvent(name, payloadText) {
  const handlers = listeners.get(name);
  if (!handlers) return;
  let payload;
  try {
    payload = JSON.parse(payloadText);
  } catch {
    return;
  }
  for (const handler of [...handlers]) {
    try {
      handler(payload);
    } catch (error) {
      console.error(error);
    }
  }
}

/** Listens to a native or page event; resolves with a function that stops listening. */
export async function listen(event, handler) {
  await bridgeReady;
  if (!listeners.has(event)) listeners.set(event, new Set());
  const entry = (payload) => handler(payload);
  listeners.get(event).add(entry);
  return () => listeners.get(event)?.delete(entry);
}

/** Sends an event to every listener in every window. */
export async function emit(event, payload) {
  await callBridge('emitEvent', String(event), JSON.stringify(payload ?? null));
}

/** Sends an event to the window with this label only. */
export async function emitTo(label, event, payload) {
  await callBridge('emitTo', String(label), String(event), JSON.stringify(payload ?? null));
}

/** The application's version, e.g. "0.4.3". */
export function getVersion() {
  return callBridge('version');
}

/** Opens an http(s), mailto or tel address with the system's default handler. */
export async function openUrl(url) {
  const error = await callBridge('openUrl', String(url));
  if (error) throw error;
}

const focusHandlers = new Set();

/** The main window: focus and minimized queries, attention requests, focus changes. */
export const mainWindow = {
  isFocused: () => callBridge('mainIsFocused'),
  isMinimized: () => callBridge('mainIsMinimized'),
  /** level "critical", or null to withdraw the request. */
  requestUserAttention: (level) => callBridge('requestUserAttention', level == null ? '' : String(level)),
  /** handler(focused: boolean); resolves with a function that stops listening. */
  async onFocusChanged(handler) {
    await bridgeReady;
    const entry = (focused) => handler(focused);
    focusHandlers.add(entry);
    return () => focusHandlers.delete(entry);
  },
};

/**
 * An ordered native-to-page channel of binary messages. Pass it as an
 * argument value to invoke(); `onmessage(ArrayBuffer)` is called once per
 * message, in order. The native side ends it when it no longer needs it.
 */
export class Channel {
  onmessage = null;
  #id = null;
  #opening = null;
  #abort = new AbortController();

  _open() {
    if (!this.#opening) {
      this.#opening = (async () => {
        const info = unwrap(await callBridge('openChannel'));
        let response;
        try {
          response = await fetch(info.url, { cache: 'no-store', credentials: 'omit', signal: this.#abort.signal });
        } catch {
          throw '채널을 열지 못했습니다';
        }
        if (!response.ok || !response.body) throw '채널을 열지 못했습니다';
        this.#id = info.id;
        pumpMessages(response.body.getReader(), (buffer) => this.onmessage?.(buffer));
      })();
    }
    return this.#opening;
  }

  /** Closes the page's end; the native side's next send fails. */
  close() {
    this.#abort.abort();
  }

  toJSON() {
    return { __channel: this.#id };
  }
}

async function openChannels(value, depth = 0) {
  if (value instanceof Channel) {
    await value._open();
    return;
  }
  if (depth > 4 || value === null || typeof value !== 'object') return;
  for (const item of Array.isArray(value) ? value : Object.values(value)) {
    await openChannels(item, depth + 1);
  }
}
