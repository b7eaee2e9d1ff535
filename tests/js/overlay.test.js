import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startOverlay } from '../../ui/overlay.js';

// The page's surroundings as fakes: a window that can be resized and rescaled,
// a canvas, the shell's listen and an animation-frame queue run by the test.
function harness({ width = 800, height = 600, ratio = 1, context = {}, invoke = null } = {}) {
  const windowListeners = new Map();
  const mediaQueries = [];
  const win = {
    innerWidth: width,
    innerHeight: height,
    devicePixelRatio: ratio,
    addEventListener: (name, fn) => windowListeners.set(name, [...(windowListeners.get(name) ?? []), fn]),
    matchMedia(query) {
      const entry = { query, handlers: [], addEventListener: (name, fn) => entry.handlers.push(fn) };
      mediaQueries.push(entry);
      return entry;
    },
  };
  const canvas = { width: 300, height: 150, getContext: (type) => (type === '2d' ? context : null) };
  const docListeners = new Map();
  const doc = {
    visibilityState: 'visible',
    getElementById: (id) => (id === 'board' ? canvas : null),
    addEventListener: (name, fn) => docListeners.set(name, [...(docListeners.get(name) ?? []), fn]),
  };
  const subscriptions = [];
  const listen = (event, handler) => {
    subscriptions.push({ event, handler });
    return Promise.resolve(() => {});
  };
  const frames = [];
  const paints = [];
  const paint = (ctx, W, H, model) => paints.push({ ctx, W, H, strokes: model.strokes.length, laser: model.laser });

  const overlay = startOverlay({ listen, invoke, window: win, document: doc, requestAnimationFrame: (cb) => frames.push(cb), paint });
  return {
    overlay, win, canvas, frames, paints, subscriptions, mediaQueries,
    send: (msg) => subscriptions.filter((s) => s.event === 'pen').forEach((s) => s.handler(msg)),
    runFrames: () => frames.splice(0).forEach((cb) => cb(16)),
    setVisibility(state) {
      doc.visibilityState = state;
      for (const fn of docListeners.get('visibilitychange') ?? []) fn({ type: 'visibilitychange' });
    },
    resize(w, h, r = win.devicePixelRatio) {
      Object.assign(win, { innerWidth: w, innerHeight: h, devicePixelRatio: r });
      for (const fn of windowListeners.get('resize') ?? []) fn({ type: 'resize' });
    },
  };
}

const line = (id, x = 0.5) => ({ kind: 'stroke', id, color: '#ff0000', width: 4, points: [{ x, y: 0.1 }, { x, y: 0.9 }] });

test('subscribes to "pen" and sizes the canvas to device pixels, painting at once', () => {
  const h = harness({ width: 1001, height: 601, ratio: 1.5 });
  assert.deepEqual(h.subscriptions.map((s) => s.event), ['pen']);
  assert.equal(h.canvas.width, 1502); // 1501.5 rounded
  assert.equal(h.canvas.height, 902); // 901.5 rounded
  assert.equal(h.paints.length, 1);
  assert.deepEqual([h.paints[0].W, h.paints[0].H], [1502, 902]);
});

test('a missing or unusable device pixel ratio counts as 1', () => {
  for (const ratio of [undefined, 0, NaN, -2, '2']) {
    const h = harness({ width: 640, height: 480, ratio });
    assert.deepEqual([h.canvas.width, h.canvas.height], [640, 480], String(ratio));
  }
});

test('any number of messages before a display frame cost one repaint, at the frame', () => {
  const h = harness();
  const initial = h.paints.length;
  for (let i = 0; i < 50; i++) h.send(line(`s${i}`));
  h.send({ kind: 'laser', x: 0.5, y: 0.5, color: '#00ff00' });
  h.send({ kind: 'undo' });
  assert.equal(h.frames.length, 1, 'one frame requested');
  assert.equal(h.paints.length, initial, 'nothing painted before the frame');
  h.runFrames();
  assert.equal(h.paints.length, initial + 1);
  assert.equal(h.paints.at(-1).strokes, 49);
  assert.deepEqual(h.paints.at(-1).laser, { x: 0.5, y: 0.5, color: '#00ff00' });

  // The next message after the frame asks for a new one.
  h.send({ kind: 'laser_hide' });
  assert.equal(h.frames.length, 1);
  h.runFrames();
  assert.equal(h.paints.length, initial + 2);
  assert.equal(h.paints.at(-1).laser, null);
});

test('ignored messages ask for no frame', () => {
  const h = harness();
  for (const msg of [null, 'clear', 7, { kind: 'nope' }, { kind: 'laser', x: 2, y: 0, color: '#ffffff' }, { ...line('a'), width: 'wide' }]) {
    h.send(msg);
  }
  assert.equal(h.frames.length, 0);
});

test('a resize repaints at once at the new size with the same strokes', () => {
  const h = harness({ width: 800, height: 600, ratio: 1 });
  h.send(line('a', 0.2));
  h.send(line('b', 0.8));
  h.runFrames();
  const before = h.paints.length;
  h.resize(1280, 720, 2);
  assert.deepEqual([h.canvas.width, h.canvas.height], [2560, 1440]);
  assert.equal(h.paints.length, before + 1, 'painted inside the resize handler');
  assert.deepEqual(h.paints.at(-1), { ctx: h.paints[0].ctx, W: 2560, H: 1440, strokes: 2, laser: null });
  assert.equal(h.frames.length, 0);
});

test('a change of device pixel ratio alone resizes the backing store', () => {
  const h = harness({ width: 800, height: 600, ratio: 1 });
  assert.deepEqual(h.mediaQueries.map((q) => q.query), ['(resolution: 1dppx)']);
  h.win.devicePixelRatio = 2;
  h.mediaQueries[0].handlers.forEach((fn) => fn({ matches: false }));
  assert.deepEqual([h.canvas.width, h.canvas.height], [1600, 1200]);
  assert.deepEqual(h.paints.at(-1).W, 1600);
  // Watching again, now for the new ratio.
  assert.equal(h.mediaQueries.at(-1).query, '(resolution: 2dppx)');
});

test('a canvas without a 2-D context paints nothing but keeps the state', () => {
  const h = harness({ context: null });
  h.send(line('a'));
  h.runFrames();
  h.resize(100, 100);
  assert.equal(h.paints.length, 0);
  assert.equal(h.overlay.model.strokes.length, 1);
});

test('a repaint still pending when the window is hidden happens at once', () => {
  const h = harness();
  h.send(line('a'));
  h.runFrames();
  const before = h.paints.length;
  // hide_overlay: "clear", then the window goes away before a display frame.
  h.send({ kind: 'clear' });
  h.setVisibility('hidden');
  assert.equal(h.paints.length, before + 1);
  assert.equal(h.paints.at(-1).strokes, 0);
  // Hiding with nothing pending paints nothing; showing again waits for frames.
  h.runFrames();
  const after = h.paints.length;
  h.setVisibility('visible');
  h.setVisibility('hidden');
  assert.equal(h.paints.length, after);
});

test('after each repaint the page reports where it has drawn: the whole canvas at first and after a resize, else what changed', async () => {
  const reports = [];
  const invoke = (command, args) => {
    reports.push({ command, ...args, bits: args.bits === '' ? '' : 'some' });
    return Promise.resolve(null);
  };
  // Every pixel read back is drawn.
  const context = { getImageData: (x, y, w, h) => ({ data: new Uint8ClampedArray(w * h * 4).fill(255) }) };
  const h = harness({ width: 1920, height: 1080, context, invoke });
  const flush = () => new Promise((resolve) => setImmediate(resolve));
  await flush();
  assert.deepEqual(reports, [{ command: 'set_overlay_shape', canvasWidth: 1920, canvasHeight: 1080, left: 0, top: 0, width: 1920, height: 1080, bits: '' }]);

  h.send({ kind: 'stroke', id: 'a', color: '#ff0000', width: 4, points: [{ x: 0.5, y: 0.5 }] });
  h.send({ kind: 'laser', x: 0.1, y: 0.1, color: '#00ff00' });
  await flush();
  assert.equal(reports.length, 1, 'nothing before the frame');
  h.runFrames();
  await flush();
  assert.deepEqual(reports.slice(1).map((r) => [r.left, r.top, r.width, r.height, r.bits]), [
    [954, 534, 12, 12, 'some'],
    [159, 75, 66, 66, 'some'],
  ]);

  h.resize(1280, 720);
  await flush();
  assert.deepEqual(reports.at(-1), { command: 'set_overlay_shape', canvasWidth: 1280, canvasHeight: 720, left: 0, top: 0, width: 1280, height: 720, bits: 'some' });

  h.send({ kind: 'clear' });
  h.runFrames();
  await flush();
  assert.deepEqual(reports.at(-1), { command: 'set_overlay_shape', canvasWidth: 1280, canvasHeight: 720, left: 0, top: 0, width: 1280, height: 720, bits: '' });
});
