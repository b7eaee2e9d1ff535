// Relays the supporter's annotation messages from the "tools" data channel to
// the overlay window, opening the overlay over the shared monitor on first use.

import { RECEIVE_PER_SECOND } from './common/annotation-message.js';
import { RateLimiter } from './common/rate-limiter.js';
import { Current } from './common/current.js';
import { errorText } from './common/error-text.js';

export const OVERLAY_SETTLE_MS = 120;
export const BACKOFF_MS = 3000;

/**
 * deps: invoke(command, args), emitTo(label, event, payload), now(),
 * setTimeout(fn, ms), sharedMonitor() -> number (the monitor of the share),
 * setStatus(text).
 */
export function createAnnotations({
  invoke,
  emitTo,
  now = () => Date.now(),
  setTimeout: schedule = (fn, ms) => globalThis.setTimeout(fn, ms),
  sharedMonitor = () => 0,
  setStatus = () => {},
}) {
  const limiter = new RateLimiter(RECEIVE_PER_SECOND, now);
  let channel = null;
  let chain = Promise.resolve();
  let overlayOpen = false;
  let backoffUntil = 0;
  // Steps queued on a chain that teardown replaced must not touch the new
  // link's overlay: each step carries the token of the chain it was queued on.
  const queue = new Current();
  queue.next();

  const wait = (ms) => new Promise((resolve) => schedule(resolve, ms));

  async function step(message, queuedIn) {
    if (!queue.is(queuedIn)) return;
    try {
      if (!overlayOpen) {
        await invoke('show_overlay', { monitorId: sharedMonitor() });
        if (!queue.is(queuedIn)) {
          // The link was torn down while the overlay opened: nobody will hide it later.
          hideOverlay();
          return;
        }
        overlayOpen = true;
        await wait(OVERLAY_SETTLE_MS);
        if (!queue.is(queuedIn)) return;
      }
      await emitTo('overlay', 'pen', message);
    } catch (error) {
      if (!queue.is(queuedIn)) return;
      overlayOpen = false;
      backoffUntil = now() + BACKOFF_MS;
      setStatus(`화면 표시를 열지 못했습니다: ${errorText(error)}`);
    }
  }

  function hideOverlay() {
    Promise.resolve()
      .then(() => invoke('hide_overlay', {}))
      .catch(() => {});
  }

  function forward(message) {
    if (now() < backoffUntil) return;
    const queuedIn = queue.value;
    chain = chain.then(() => step(message, queuedIn));
  }

  function receive(data) {
    if (!limiter.allow()) return;
    if (typeof data !== 'string') return;
    let message;
    try {
      message = JSON.parse(data);
    } catch {
      return;
    }
    forward(message);
  }

  // Close and forget the channel, lift the backoff.
  function detachChannel() {
    const old = channel;
    channel = null;
    backoffUntil = 0;
    queue.next();
    if (old) {
      try {
        old.close();
      } catch {
        // already closing
      }
    }
  }

  // If the overlay was opened for this link, hide it.
  function closeOverlay() {
    if (!overlayOpen) return;
    overlayOpen = false;
    queue.next();
    chain = Promise.resolve();
    hideOverlay();
  }

  return {
    get overlayOpen() {
      return overlayOpen;
    },
    get backoffUntil() {
      return backoffUntil;
    },
    get channel() {
      return channel;
    },
    /** Resolves when every message queued so far has been handled. */
    idle() {
      return chain;
    },

    /** Session hook at link creation: takes over the "tools" channel. */
    attach(next) {
      channel = next;
      next.onmessage = (event) => {
        if (channel === next) receive(event.data);
      };
    },

    /** Session hook at peer teardown (after the controller closed the channel). */
    detach() {
      detachChannel();
      closeOverlay();
    },

    receive,
  };
}
