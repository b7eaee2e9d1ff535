// Input events on the "input" data channel: one JSON object per text message,
// named by `type`, members named after the web's own events. The viewer
// builds them here; the agent's page passes each one unchanged to
// inject_input, whose native reading (src/input/remote_event.h) is the one
// that refuses: every member the type lists must be present with its JSON
// type, other members are ignored.
//
//   mouse_move                  x, y (fractions of the shared picture)
//   mouse_down, mouse_up        button ("left" | "middle" | "right"), x, y
//   mouse_wheel                 deltaX, deltaY (only the signs count), x, y
//   key_down, key_up            key, code, ctrlKey, altKey, shiftKey, metaKey
//   text                        text

export const INPUT_TYPES = Object.freeze({
  mouseMove: 'mouse_move',
  mouseDown: 'mouse_down',
  mouseUp: 'mouse_up',
  mouseWheel: 'mouse_wheel',
  keyDown: 'key_down',
  keyUp: 'key_up',
  text: 'text',
});

// What the native side takes at most: a longer "key" or "code" (UTF-8
// bytes), "button" (bytes) or text (Unicode scalar values) is refused whole.
export const MAX_KEY_BYTES = 64;
export const MAX_BUTTON_BYTES = 16;
export const MAX_TEXT_CHARACTERS = 10000;

const KEY_FLAGS = ['ctrlKey', 'altKey', 'shiftKey', 'metaKey'];

// The members of each type and their JSON types.
const MEMBERS = Object.freeze({
  mouse_move: { x: 'number', y: 'number' },
  mouse_down: { button: 'string', x: 'number', y: 'number' },
  mouse_up: { button: 'string', x: 'number', y: 'number' },
  mouse_wheel: { deltaX: 'number', deltaY: 'number', x: 'number', y: 'number' },
  key_down: { key: 'string', code: 'string', ctrlKey: 'boolean', altKey: 'boolean', shiftKey: 'boolean', metaKey: 'boolean' },
  key_up: { key: 'string', code: 'string', ctrlKey: 'boolean', altKey: 'boolean', shiftKey: 'boolean', metaKey: 'boolean' },
  text: { text: 'string' },
});

export const mouseMove = (x, y) => ({ type: INPUT_TYPES.mouseMove, x, y });

/** `type` is mouse_down or mouse_up. */
export const mouseButton = (type, button, x, y) => ({ type, button, x, y });

export const mouseWheel = (deltaX, deltaY, x, y) => ({ type: INPUT_TYPES.mouseWheel, deltaX, deltaY, x, y });

/** `type` is key_down or key_up; `e` a KeyboardEvent or anything with its members. */
export function keyEvent(type, e) {
  const event = { type, key: String(e.key ?? ''), code: String(e.code ?? '') };
  for (const flag of KEY_FLAGS) event[flag] = Boolean(e[flag]);
  return event;
}

export const textEvent = (text) => ({ type: INPUT_TYPES.text, text });

/**
 * True when the native reading takes `value` as an event of its type: the
 * same rules, so that the tests can hold the viewer's events to them without
 * a native build.
 */
export function isInputEvent(value) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return false;
  const members = Object.hasOwn(MEMBERS, value.type) ? MEMBERS[value.type] : null;
  if (!members) return false;
  for (const [name, kind] of Object.entries(members)) {
    if (typeof value[name] !== kind) return false;
    if (kind === 'number' && !Number.isFinite(value[name])) return false;
  }
  const bytes = (s) => new TextEncoder().encode(s).length;
  if ('button' in members && bytes(value.button) > MAX_BUTTON_BYTES) return false;
  if ('key' in members && (bytes(value.key) > MAX_KEY_BYTES || bytes(value.code) > MAX_KEY_BYTES)) return false;
  if (value.type === INPUT_TYPES.text && [...value.text].length > MAX_TEXT_CHARACTERS) return false;
  return true;
}
