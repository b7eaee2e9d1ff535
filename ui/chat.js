// Chat over the "chat" data channel: validation, rate limits, history and the
// toast that tells a customer looking elsewhere about a new line.

import { MAX_TEXT, RECEIVE_PER_SECOND, SEND_PER_SECOND, encodeChatMessage, parseChatMessage } from './common/chat-message.js';
import { makeId } from './common/ids.js';
import { cutUnits } from './common/text.js';
import { RateLimiter } from './common/rate-limiter.js';

export const HISTORY_LIMIT = 100;

/**
 * deps: invoke(command, args), mainWindow {isFocused, isMinimized,
 * requestUserAttention}, now(), random(), onChange() after every change of
 * the open flag, the history or the input text.
 */
export function createChat({ invoke, mainWindow, now = () => Date.now(), random = Math.random, onChange = () => {} }) {
  const sendLimiter = new RateLimiter(SEND_PER_SECOND, now);
  const receiveLimiter = new RateLimiter(RECEIVE_PER_SECOND, now);
  let channel = null;
  let open = false;
  let history = [];
  let input = '';

  function append(line) {
    history = [...history.slice(-(HISTORY_LIMIT - 1)), line];
    onChange();
  }

  async function toastTrigger(text) {
    try {
      const focused = await mainWindow.isFocused();
      const minimized = await mainWindow.isMinimized();
      if (focused && !minimized) return;
      await invoke('show_chat_toast', { text });
      await mainWindow.requestUserAttention('critical');
    } catch {
      // the toast is a courtesy; the line is in the panel either way
    }
  }

  function receive(data) {
    if (!receiveLimiter.allow()) return null;
    const parsed = parseChatMessage(data);
    if (!parsed) return null;
    append({ id: parsed.id, text: parsed.text, mine: false });
    return toastTrigger(parsed.text);
  }

  return {
    get open() {
      return open;
    },
    get history() {
      return history;
    },
    get input() {
      return input;
    },
    get channel() {
      return channel;
    },

    /** Session hook at link creation: takes over the "chat" channel. */
    attach(next) {
      channel = next;
      next.onopen = () => {
        if (channel !== next) return;
        open = true;
        onChange();
      };
      next.onclose = () => {
        if (channel !== next) return;
        open = false;
        onChange();
      };
      // Resolves when the toast trigger of this line is done (tests wait on it).
      next.onmessage = (event) => (channel === next ? receive(event.data) : null);
      if (next.readyState === 'open' && !open) {
        open = true;
        onChange();
      }
    },

    /** Session hook at peer teardown: the panel goes, the channel is closed and forgotten. */
    detach() {
      const old = channel;
      channel = null;
      const wasOpen = open;
      open = false;
      if (old) {
        try {
          old.close();
        } catch {
          // already closing
        }
      }
      if (wasOpen || old) onChange();
    },

    /** Session hook at Start: history and input are emptied. */
    reset() {
      history = [];
      input = '';
      onChange();
    },

    setInput(text) {
      const next = String(text ?? '');
      if (next === input) return;
      input = next;
      onChange();
    },

    /** Sends the input line; true when it was sent (and the input emptied). */
    send() {
      const text = cutUnits(input.trim(), MAX_TEXT);
      if (text === '') return false;
      if (!channel || channel.readyState !== 'open') return false;
      if (!sendLimiter.allow()) return false;
      const id = makeId(now, random);
      try {
        channel.send(encodeChatMessage({ id, text, at: now() }));
      } catch {
        // the channel is closing; keep the line in the input
        return false;
      }
      input = '';
      append({ id, text, mine: true });
      return true;
    },

    /** Main-window focus changes: gaining focus hides the toast. */
    focusChanged(focused) {
      if (focused !== true) return null;
      return Promise.resolve()
        .then(() => invoke('hide_chat_toast', {}))
        .catch(() => {});
    },

    /** For tests: handles one incoming message as the channel would. */
    receive,
  };
}
