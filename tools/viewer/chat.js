// Chat with the customer on the "chat" channel: one JSON object per message,
// {kind: "chat", id, text, at}, the same form in both directions.

import { makeId } from './annotate.js';

export const MAX_TEXT = 500;
export const MAX_ID = 64;
export const MAX_HISTORY = 100;

/** The first `max` UTF-16 units of `text`, one fewer where the cut would split a surrogate pair. */
export function cutUnits(text, max) {
  if (text.length <= max) return text;
  const code = text.charCodeAt(max - 1);
  return text.slice(0, code >= 0xd800 && code <= 0xdbff ? max - 1 : max);
}

/** A received message as {id, text}, or null when it is to be dropped. */
export function parseChatMessage(data) {
  if (typeof data !== 'string') return null;
  let value;
  try {
    value = JSON.parse(data);
  } catch {
    return null;
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return null;
  if (value.kind !== 'chat' || typeof value.id !== 'string' || typeof value.text !== 'string') return null;
  const text = cutUnits(value.text, MAX_TEXT);
  if (text.length === 0) return null;
  return { id: cutUnits(value.id, MAX_ID), text };
}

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
      const id = makeId(random, now);
      channel.send(JSON.stringify({ kind: 'chat', id, text, at: now() }));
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
