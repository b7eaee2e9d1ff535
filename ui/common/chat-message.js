// Chat messages on the "chat" data channel: one JSON object per message,
// {kind: "chat", id, text, at}, the same form in both directions.

import { cutUnits } from './text.js';

export const MAX_TEXT = 500;
export const MAX_ID = 64;
// Each side sends at most this many lines per second and reads at most
// RECEIVE_PER_SECOND; the rest is dropped.
export const SEND_PER_SECOND = 5;
export const RECEIVE_PER_SECOND = 20;

/** The wire form of one line. */
export function encodeChatMessage({ id, text, at }) {
  return JSON.stringify({ kind: 'chat', id, text, at });
}

/**
 * Checks one received data-channel message. Returns {id, text} with the cuts
 * applied (UTF-16 units, whole code points), or null when the message must be
 * dropped.
 */
export function parseChatMessage(data) {
  if (typeof data !== 'string') return null;
  let message;
  try {
    message = JSON.parse(data);
  } catch {
    return null;
  }
  if (message === null || typeof message !== 'object' || Array.isArray(message)) return null;
  if (message.kind !== 'chat') return null;
  if (typeof message.id !== 'string' || typeof message.text !== 'string') return null;
  const text = cutUnits(message.text, MAX_TEXT);
  if (text === '') return null;
  return { id: cutUnits(message.id, MAX_ID), text };
}
