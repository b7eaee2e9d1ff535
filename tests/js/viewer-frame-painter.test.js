import { test } from 'node:test';
import assert from 'node:assert/strict';

import { encodeFrameMessage } from '../../ui/common/frame-message.js';
import { createFramePainter } from '../../tools/viewer/frame-painter.js';
import { manualTimers } from './viewer-support.js';

// Fake JPEG: markers around the size it "decodes" to, a colour tag and a delay.
function fakeJpeg(w, h, tag, { delay = 0, broken = false } = {}) {
  return Uint8Array.from([0xff, 0xd8, w & 0xff, w >> 8, h & 0xff, h >> 8, tag, delay, broken ? 1 : 0, 0xff, 0xd9]);
}

class FakeBlob {
  constructor(parts, options) {
    this.bytes = Uint8Array.from(parts[0]);
    this.type = options.type;
  }
}

async function fakeCreateImageBitmap(blob) {
  const b = blob.bytes;
  assert.equal(blob.type, 'image/jpeg');
  for (let i = 0; i < b[7]; i += 1) await new Promise((r) => setImmediate(r));
  if (b[8]) throw new Error('undecodable');
  return { width: b[2] | (b[3] << 8), height: b[4] | (b[5] << 8), tag: b[6], close() {} };
}

function fakeCanvas() {
  const draws = [];
  return {
    width: 300,
    height: 150,
    draws,
    getContext: () => ({ drawImage: (bitmap, x, y) => draws.push([bitmap.tag, x, y]) }),
  };
}

function setup() {
  const timers = manualTimers();
  const canvas = fakeCanvas();
  const resizes = [];
  const painter = createFramePainter({
    canvas,
    createImageBitmap: fakeCreateImageBitmap,
    Blob: FakeBlob,
    now: timers.now,
    onResize: (w, h) => resizes.push([w, h]),
  });
  return { painter, canvas, resizes, timers };
}

const message = (width, height, tiles, keyframe = false) =>
  encodeFrameMessage({ keyframe, width, height, tiles: tiles.map(([x, y, w, h, tag, opts]) => ({ x, y, w, h, jpeg: fakeJpeg(w, h, tag, opts) })) });

test('tiles are painted at their places on a canvas the size of the image', async () => {
  const { painter, canvas, resizes } = setup();
  await painter.push(message(128, 64, [[0, 0, 64, 64, 1], [64, 0, 64, 64, 2]], true));
  assert.equal(canvas.width, 128);
  assert.equal(canvas.height, 64);
  assert.deepEqual(resizes, [[128, 64]]);
  assert.deepEqual(canvas.draws, [[1, 0, 0], [2, 64, 0]]);
  await painter.push(message(128, 64, [[64, 0, 64, 64, 3]]));
  assert.deepEqual(resizes, [[128, 64]], 'same size: no resize');
  assert.deepEqual(painter.stats().painted, 2);
});

test('messages are painted in arrival order even when an earlier one decodes slower', async () => {
  const { painter, canvas } = setup();
  painter.push(message(64, 64, [[0, 0, 64, 64, 1, { delay: 5 }]]));
  await painter.push(message(64, 64, [[0, 0, 64, 64, 2]]));
  assert.deepEqual(canvas.draws.map((d) => d[0]), [1, 2]);
});

test('a malformed message is dropped and counted, and nothing of it is drawn', async () => {
  const { painter, canvas } = setup();
  const bad = new Uint8Array(message(64, 64, [[0, 0, 64, 64, 9]]));
  bad[2] = 7; // unknown version
  await painter.push(bad.buffer);
  await painter.push('not binary');
  assert.deepEqual(canvas.draws, []);
  assert.equal(canvas.width, 300, 'the canvas is not resized for a refused message');
  assert.deepEqual(
    { received: painter.stats().received, painted: painter.stats().painted, dropped: painter.stats().dropped },
    { received: 2, painted: 0, dropped: 2 },
  );
});

test('one undecodable or wrongly sized JPEG drops its whole message', async () => {
  const { painter, canvas } = setup();
  await painter.push(message(128, 64, [[0, 0, 64, 64, 1], [64, 0, 64, 64, 2, { broken: true }]]));
  // Says 64x64 in the record, decodes to 32x32.
  const lying = encodeFrameMessage({ width: 128, height: 64, tiles: [{ x: 0, y: 0, w: 64, h: 64, jpeg: fakeJpeg(32, 32, 3) }] });
  await painter.push(lying);
  assert.deepEqual(canvas.draws, []);
  assert.equal(painter.stats().dropped, 2);
  await painter.push(message(128, 64, [[0, 0, 64, 64, 4]]));
  assert.deepEqual(canvas.draws, [[4, 0, 0]], 'later messages are painted normally');
});

test('the frame rate counts messages received in the last second', async () => {
  const { painter, timers } = setup();
  for (let i = 0; i < 5; i += 1) {
    painter.push(message(8, 8, [[0, 0, 8, 8, i]]));
    timers.advance(100);
  }
  assert.equal(painter.stats().fps, 5);
  timers.advance(600); // the first two are a second old now
  assert.equal(painter.stats().fps, 3);
  timers.advance(400);
  assert.equal(painter.stats().fps, 0);
  await painter.idle();
});

test('after reset, messages still queued from the old session are not drawn', async () => {
  const { painter, canvas } = setup();
  const pending = painter.push(message(64, 64, [[0, 0, 64, 64, 1, { delay: 3 }]]));
  painter.reset();
  await pending;
  assert.deepEqual(canvas.draws, []);
  assert.equal(painter.stats().dropped, 0);
});

test('the first picture of a new session is announced even at the same size', async () => {
  const { painter, resizes } = setup();
  await painter.push(message(128, 64, [[0, 0, 64, 64, 1]], true));
  await painter.push(message(128, 64, [[64, 0, 64, 64, 2]]));
  assert.deepEqual(resizes, [[128, 64]], 'once per session while the size stays');
  painter.reset();
  await painter.push(message(128, 64, [[0, 0, 64, 64, 3]], true));
  assert.deepEqual(resizes, [[128, 64], [128, 64]]);
});
