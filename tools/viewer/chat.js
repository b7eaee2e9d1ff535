// Chat with the customer on the "chat" channel: one JSON object per message,
// {kind: "chat", id, text, at}, the same form in both directions.

import { MAX_TEXT, encodeChatMessage, parseChatMessage } from './common/chat-message.js';
import { makeId } from './common/ids.js';
import { cutUnits } from './common/text.js';

export const MAX_HISTORY = 100;
/**
 * createChat({ now, random, sendLimiter, receiveLimiter, onChange() })
 * History lines are {id, text, mine}; the page renders them as plain text.
 */
export function createChat({ now, random, sendLimiter, receiveLimiter, onChange = () => {} }) {
  let channel = null;
  let lines = [];

  function append(line) {
    lines = [...lines.slice(-(MAX_HISTORY - 1)), line];
    onChange();
  }

  return {
    attach(ch) {
      channel = ch;
      for (const event of ['open', 'close']) {
        ch.addEventListener(event, () => {
          if (channel === ch) onChange();
        });
      }
      ch.addEventListener('message', (event) => {
        if (channel !== ch || !receiveLimiter.allow()) return;
        const message = parseChatMessage(event.data);
        if (message) append({ ...message, mine: false });
      });
      onChange();
    },
    detach() {
      channel = null;
      onChange();
    },
    isOpen() {
      return channel !== null && channel.readyState === 'open';
    },
    /** Sends a line; false when it was empty, the channel is closed or the limit was hit. */
    send(raw) {
      const text = cutUnits(String(raw ?? '').trim(), MAX_TEXT);
      if (!text || !this.isOpen() || !sendLimiter.allow()) return false;
      const id = makeId(now, random);
      channel.send(encodeChatMessage({ id, text, at: now() }));
      append({ id, text, mine: true });
      return true;
    },
    history() {
      return lines;
    },
    clear() {
      lines = [];
      onChange();
    },
  };
}
