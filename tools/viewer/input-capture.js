// The supporter's pointer, wheel and keys over the shared picture, sent to
// the agent as input events. Positions are fractions of the image (0 at the
// left or top edge, 1 at the right or bottom edge).

import { INPUT_TYPES, keyEvent, mouseButton, mouseMove, mouseWheel, textEvent } from './common/input-event.js';

const BUTTON_NAMES = { 0: 'left', 1: 'middle', 2: 'right' };

export function buttonName(button) {
  return BUTTON_NAMES[button] ?? null;
}

function clamp01(value) {
  if (!Number.isFinite(value)) return 0;
  return Math.min(1, Math.max(0, value));
}

/** Fractions of `rect` (a DOMRect of the displayed image), clamped to 0..1. */
export function fractionOf(clientX, clientY, rect) {
  if (!rect || rect.width <= 0 || rect.height <= 0) return { x: 0, y: 0 };
  return { x: clamp01((clientX - rect.left) / rect.width), y: clamp01((clientY - rect.top) / rect.height) };
}

/**
 * createInputCapture({ element, send(event), rect() → DOMRect, enabled() → boolean })
 * → { sendText(text), releaseAll(), detach() }
 *
 * Buttons and keys held down are remembered so that losing focus or ending
 * the session releases them on the customer's side instead of leaving them stuck.
 */
export function createInputCapture({ element, send, rect, enabled = () => true }) {
  const buttons = new Set();
  const keys = new Map();
  let last = null;

  const at = (e) => fractionOf(e.clientX, e.clientY, rect());

  function press(name, pos) {
    buttons.add(name);
    send(mouseButton(INPUT_TYPES.mouseDown, name, pos.x, pos.y));
  }
  function release(name, pos) {
    buttons.delete(name);
    send(mouseButton(INPUT_TYPES.mouseUp, name, pos.x, pos.y));
  }

  const handlers = {
    pointermove(e) {
      if (!enabled() && buttons.size === 0) return;
      const pos = at(e);
      // A second button pressed or released during a drag arrives as a move.
      const name = e.button >= 0 ? buttonName(e.button) : null;
      if (name && enabled()) {
        if (buttons.has(name)) release(name, pos);
        else press(name, pos);
      }
      if (!last || last.x !== pos.x || last.y !== pos.y) {
        last = pos;
        send(mouseMove(pos.x, pos.y));
      }
    },
    pointerdown(e) {
      if (!enabled()) return;
      const name = buttonName(e.button);
      if (!name) return;
      e.preventDefault?.();
      element.focus?.();
      try {
        element.setPointerCapture?.(e.pointerId);
      } catch {
        // an inactive pointer cannot be captured; the press still counts
      }
      press(name, at(e));
    },
    pointerup(e) {
      const name = buttonName(e.button);
      if (!name || !buttons.has(name)) return;
      release(name, at(e));
    },
    wheel(e) {
      if (!enabled()) return;
      e.preventDefault?.();
      if (!e.deltaX && !e.deltaY) return;
      const pos = at(e);
      send(mouseWheel(e.deltaX || 0, e.deltaY || 0, pos.x, pos.y));
    },
    keydown(e) {
      // Keys that an input method is composing are not key presses yet.
      if (!enabled() || e.isComposing || e.keyCode === 229) return;
      e.preventDefault?.();
      const message = keyEvent(INPUT_TYPES.keyDown, e);
      keys.set(message.code, message);
      send(message);
    },
    keyup(e) {
      if (e.isComposing || e.keyCode === 229) return;
      const message = keyEvent(INPUT_TYPES.keyUp, e);
      if (!enabled() && !keys.has(message.code)) return;
      e.preventDefault?.();
      keys.delete(message.code);
      send(message);
    },
    contextmenu(e) {
      e.preventDefault?.();
    },
    blur() {
      releaseAll();
    },
  };

  function releaseAll() {
    const pos = last ?? { x: 0, y: 0 };
    for (const name of [...buttons]) release(name, pos);
    for (const message of [...keys.values()]) {
      keys.delete(message.code);
      send({ ...message, type: INPUT_TYPES.keyUp });
    }
  }

  for (const [name, handler] of Object.entries(handlers)) {
    element.addEventListener(name, handler, name === 'wheel' ? { passive: false } : undefined);
  }

  return {
    sendText(text) {
      if (typeof text !== 'string' || text.length === 0) return false;
      send(textEvent(text));
      return true;
    },
    releaseAll,
    detach() {
      releaseAll();
      for (const [name, handler] of Object.entries(handlers)) element.removeEventListener(name, handler);
    },
  };
}
