import { test } from 'node:test';
import assert from 'node:assert/strict';

import { buttonName, createInputCapture, fractionOf } from '../../tools/viewer/input-capture.js';
import { keyEvent as keyMessage } from '../../ui/common/input-event.js';
import { FakeElement } from './viewer-support.js';

const RECT = { left: 100, top: 50, width: 400, height: 200 };

function setup({ enabled = true } = {}) {
  const element = new FakeElement();
  const sent = [];
  let on = enabled;
  const capture = createInputCapture({ element, send: (e) => sent.push(e), rect: () => RECT, enabled: () => on });
  return { element, sent, capture, enable: (v) => (on = v) };
}

test('positions are fractions of the displayed image, clamped to 0..1', () => {
  assert.deepEqual(fractionOf(100, 50, RECT), { x: 0, y: 0 });
  assert.deepEqual(fractionOf(500, 250, RECT), { x: 1, y: 1 });
  assert.deepEqual(fractionOf(200, 100, RECT), { x: 0.25, y: 0.25 });
  assert.deepEqual(fractionOf(50, 900, RECT), { x: 0, y: 1 });
  assert.deepEqual(fractionOf(200, 100, { left: 0, top: 0, width: 0, height: 0 }), { x: 0, y: 0 });
});

test('buttons map to the agent names; back and forward are not sent', () => {
  assert.deepEqual([0, 1, 2, 3, 4].map(buttonName), ['left', 'middle', 'right', null, null]);
});

test('move, press, release and wheel become input events', () => {
  const { element, sent } = setup();
  element.dispatch('pointermove', { clientX: 300, clientY: 150, button: -1 });
  element.dispatch('pointermove', { clientX: 300, clientY: 150, button: -1 }); // unchanged: not repeated
  const prevented = element.dispatch('pointerdown', { clientX: 300, clientY: 150, button: 2, pointerId: 7 });
  element.dispatch('pointerup', { clientX: 500, clientY: 250, button: 2 });
  element.dispatch('wheel', { clientX: 200, clientY: 100, deltaX: 0, deltaY: -120 });
  element.dispatch('wheel', { clientX: 200, clientY: 100, deltaX: 0, deltaY: 0 });
  assert.equal(prevented, true);
  assert.equal(element.focused, true);
  assert.deepEqual(element.captured, [7]);
  assert.deepEqual(sent, [
    { type: 'mouse_move', x: 0.5, y: 0.5 },
    { type: 'mouse_down', button: 'right', x: 0.5, y: 0.5 },
    { type: 'mouse_up', button: 'right', x: 1, y: 1 },
    { type: 'mouse_wheel', deltaX: 0, deltaY: -120, x: 0.25, y: 0.25 },
  ]);
});

test('a second button pressed during a drag is sent as its own press and release', () => {
  const { element, sent } = setup();
  element.dispatch('pointerdown', { clientX: 100, clientY: 50, button: 0 });
  element.dispatch('pointermove', { clientX: 100, clientY: 50, button: 2 });
  element.dispatch('pointermove', { clientX: 100, clientY: 50, button: 2 });
  element.dispatch('pointerup', { clientX: 100, clientY: 50, button: 0 });
  assert.deepEqual(
    sent.map((e) => `${e.type}:${e.button ?? ''}`),
    ['mouse_down:left', 'mouse_down:right', 'mouse_move:', 'mouse_up:right', 'mouse_up:left'],
  );
});

test('keys carry key, code and all four modifiers as booleans', () => {
  const { element, sent } = setup();
  const prevented = element.dispatch('keydown', { key: 'A', code: 'KeyA', shiftKey: true, ctrlKey: false, repeat: true });
  element.dispatch('keyup', { key: 'A', code: 'KeyA', shiftKey: true });
  assert.equal(prevented, true);
  assert.deepEqual(sent, [
    { type: 'key_down', key: 'A', code: 'KeyA', ctrlKey: false, altKey: false, shiftKey: true, metaKey: false },
    { type: 'key_up', key: 'A', code: 'KeyA', ctrlKey: false, altKey: false, shiftKey: true, metaKey: false },
  ]);
  assert.deepEqual(Object.keys(keyMessage('key_down', {})), ['type', 'key', 'code', 'ctrlKey', 'altKey', 'shiftKey', 'metaKey']);
});

test('keys of an input method composition are not sent', () => {
  const { element, sent } = setup();
  element.dispatch('keydown', { key: 'Process', code: 'KeyR', isComposing: true });
  element.dispatch('keydown', { key: 'Process', code: 'KeyR', keyCode: 229 });
  assert.deepEqual(sent, []);
});

test('typed text goes as one text event; empty text sends nothing', () => {
  const { capture, sent } = setup();
  assert.equal(capture.sendText('안녕하세요 😀'), true);
  assert.equal(capture.sendText(''), false);
  assert.deepEqual(sent, [{ type: 'text', text: '안녕하세요 😀' }]);
});

test('while disabled nothing is sent, but held buttons and keys are still released', () => {
  const { element, sent, enable } = setup();
  element.dispatch('pointerdown', { clientX: 100, clientY: 50, button: 0 });
  element.dispatch('keydown', { key: 'Shift', code: 'ShiftLeft', shiftKey: true });
  enable(false);
  element.dispatch('pointerdown', { clientX: 100, clientY: 50, button: 2 });
  element.dispatch('wheel', { deltaY: 3 });
  element.dispatch('keydown', { key: 'a', code: 'KeyA' });
  element.dispatch('keyup', { key: 'a', code: 'KeyA' });
  element.dispatch('pointerup', { clientX: 100, clientY: 50, button: 0 });
  element.dispatch('keyup', { key: 'Shift', code: 'ShiftLeft' });
  assert.deepEqual(
    sent.map((e) => `${e.type}:${e.button ?? e.code ?? ''}`),
    ['mouse_down:left', 'key_down:ShiftLeft', 'mouse_up:left', 'key_up:ShiftLeft'],
  );
});

test('losing focus releases whatever is still held', () => {
  const { element, sent } = setup();
  element.dispatch('pointermove', { clientX: 300, clientY: 150, button: -1 });
  element.dispatch('pointerdown', { clientX: 300, clientY: 150, button: 0 });
  element.dispatch('keydown', { key: 'Control', code: 'ControlLeft', ctrlKey: true });
  sent.length = 0;
  element.dispatch('blur');
  assert.deepEqual(sent, [
    { type: 'mouse_up', button: 'left', x: 0.5, y: 0.5 },
    { type: 'key_up', key: 'Control', code: 'ControlLeft', ctrlKey: true, altKey: false, shiftKey: false, metaKey: false },
  ]);
  element.dispatch('blur');
  assert.equal(sent.length, 2, 'nothing is released twice');
});

test('the context menu is suppressed and detach removes every listener', () => {
  const { element, capture, sent } = setup();
  assert.equal(element.dispatch('contextmenu'), true);
  capture.detach();
  element.dispatch('pointerdown', { clientX: 0, clientY: 0, button: 0 });
  assert.deepEqual(sent, []);
});
