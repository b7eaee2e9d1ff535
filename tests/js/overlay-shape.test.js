import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createOverlayModel } from '../../ui/overlay-model.js';
import { laserRadius } from '../../ui/common/overlay-draw.js';
import { changedBoxes, createShapeReporter, drawnBits, mergeBoxes, snapshot, toBase64 } from '../../ui/overlay-shape.js';

// RGBA pixels from rows of alpha values.
function image(rows) {
  const width = rows[0].length;
  const data = new Uint8ClampedArray(width * rows.length * 4);
  rows.forEach((row, y) => row.forEach((alpha, x) => { data[(y * width + x) * 4 + 3] = alpha; }));
  return { data, width, height: rows.length };
}

test('drawn pixels are those at least half opaque, packed leftmost bit first with rows padded to bytes', () => {
  const { data, width, height } = image([
    [255, 0, 128, 127, 0, 0, 0, 0, 0, 200],
    [0, 0, 0, 0, 0, 0, 0, 0, 0, 0],
    [0, 0, 0, 0, 0, 0, 0, 1, 128, 0],
  ]);
  assert.deepEqual([...drawnBits(data, width, height)], [0b10100000, 0b01000000, 0, 0, 0, 0b10000000]);
  assert.equal(drawnBits(image([[127, 0], [3, 100]]).data, 2, 2), null, 'nothing drawn');
});

test('drawn bits agree pixel by pixel whatever the width, colour and placement of the pixels in memory', () => {
  for (const [width, height] of [[1, 1], [7, 3], [8, 2], [37, 5], [64, 4]]) {
    // Every alpha around the threshold, under every colour (the colour bytes
    // share the 32-bit word the alpha is read from).
    const pixels = Array.from({ length: width * height }, (_, i) => [(i * 97) & 0xff, (i * 31) & 0xff, (i * 7) & 0xff, [0, 127, 128, 129, 255, 1][i % 6]]);
    const expected = new Uint8Array(((width + 7) >> 3) * height);
    pixels.forEach(([, , , alpha], i) => {
      if (alpha >= 128) expected[Math.floor(i / width) * ((width + 7) >> 3) + ((i % width) >> 3)] |= 0x80 >> ((i % width) & 7);
    });
    // At the start of its buffer, and one byte in (read a byte at a time).
    for (const offset of [0, 1]) {
      const buffer = new ArrayBuffer(offset + width * height * 4);
      const rgba = new Uint8ClampedArray(buffer, offset, width * height * 4);
      pixels.forEach((p, i) => rgba.set(p, i * 4));
      assert.deepEqual(drawnBits(rgba, width, height), expected.some((b) => b) ? expected : null, `${width}x${height} at ${offset}`);
    }
  }
});

test('base64 of any length, also past one chunk of characters', () => {
  for (const n of [0, 1, 2, 3, 4, 0x8000, 0x8000 * 2 + 5]) {
    const bytes = Uint8Array.from({ length: n }, (_, i) => (i * 37 + 11) & 0xff);
    assert.equal(toBase64(bytes), Buffer.from(bytes).toString('base64'), `${n} bytes`);
  }
});

// The boxes after one message to a model that already holds `setup`.
function boxesAfter(setup, message, W = 1920, H = 1080) {
  const model = createOverlayModel();
  for (const m of setup) model.apply(m);
  const before = snapshot(model);
  model.apply(message);
  return changedBoxes(before, model, W, H);
}

const stroke = (id, points, width = 4) => ({ kind: 'stroke', id, color: '#ff0000', width, points: points.map(([x, y]) => ({ x, y })) });
const laser = (x, y) => ({ kind: 'laser', x, y, color: '#00ff00' });
const inside = (box, x, y) => x >= box.left && x < box.left + box.width && y >= box.top && y < box.top + box.height;

test('the boxes a message can change', () => {
  const r = laserRadius(1080) * 2.2 + 2;
  const cases = [
    // [what, strokes and laser before, message, expected boxes (null: the whole canvas)]
    ['a new stroke: its points, its width and the edge pixels further',
      [], stroke('a', [[0.25, 0.5], [0.5, 0.25]], 4), [{ left: 474, top: 264, width: 492, height: 282 }]],
    ['a one-point stroke: its dot, stroked round its rim', [], stroke('a', [[0.5, 0.5]], 10), [{ left: 948, top: 528, width: 24, height: 24 }]],
    ['an extension: from the old last point on, not the older points',
      [stroke('a', [[0, 0], [0.5, 0.5]])], stroke('a', [[0.75, 0.5]]), [{ left: 954, top: 534, width: 492, height: 12 }]],
    ['a dot extended into a line: the dot as well',
      [stroke('d', [[0.5, 0.5]], 10)], stroke('d', [[0.6, 0.5]]), [{ left: 948, top: 528, width: 216, height: 24 }]],
    ['an extension of a full stroke: nothing',
      Array.from({ length: 8 }, () => stroke('f', Array.from({ length: 500 }, () => [0.1, 0.1]))),
      stroke('f', [[0.9, 0.9]]), []],
    ['the laser moving: where it was and where it is', [laser(0.5, 0.5)], laser(0.75, 0.5), [
      { left: Math.floor(960 - r), top: Math.floor(540 - r), width: Math.ceil(960 + r) - Math.floor(960 - r), height: Math.ceil(540 + r) - Math.floor(540 - r) },
      { left: Math.floor(1440 - r), top: Math.floor(540 - r), width: Math.ceil(1440 + r) - Math.floor(1440 - r), height: Math.ceil(540 + r) - Math.floor(540 - r) },
    ]],
    ['the laser hidden: where it was', [laser(0, 0)], { kind: 'laser_hide' }, [{ left: 0, top: 0, width: Math.ceil(r), height: Math.ceil(r) }]],
    ['the laser hidden when there was none: nothing', [], { kind: 'laser_hide' }, []],
    ['undo of a stroke: anything', [stroke('a', [[0.1, 0.1]]), stroke('b', [[0.2, 0.2]])], { kind: 'undo' }, null],
    ['undo of nothing: nothing', [], { kind: 'undo' }, []],
    ['clear: anything', [stroke('a', [[0.1, 0.1]])], { kind: 'clear' }, null],
    ['the 201st stroke drops the first: anything',
      Array.from({ length: 200 }, (_, i) => stroke(`s${i}`, [[0.1, 0.1]])), stroke('new', [[0.9, 0.9]]), null],
  ];
  for (const [what, setup, message, expected] of cases) {
    assert.deepEqual(boxesAfter(setup, message), expected, what);
  }
});

test('a box covers the whole width of a thick line at the edge of the canvas and stays inside it', () => {
  const [box] = boxesAfter([], stroke('edge', [[0, 1], [1, 1]], 24), 1000, 500);
  // 24 at 1080 lines is 11.1 pixels on 500 lines: half of it above the bottom row.
  assert.ok(inside(box, 0, 500 - 1 - 6) && inside(box, 999, 499), JSON.stringify(box));
  assert.equal(box.left + box.width, 1000);
  assert.equal(box.top + box.height, 500);
});

test('overlapping boxes are joined; many or large ones make the whole canvas', () => {
  const b = (left, top, width = 10, height = 10) => ({ left, top, width, height });
  // The third box joins the first two only once they are one.
  assert.deepEqual(mergeBoxes([b(0, 0), b(30, 0), b(5, 5, 30, 2)], 1000, 1000), [b(0, 0, 40, 10)]);
  assert.deepEqual(mergeBoxes([b(0, 0), b(10, 0)], 1000, 1000), [b(0, 0), b(10, 0)], 'touching is not overlapping');
  assert.deepEqual(mergeBoxes([], 100, 100), []);
  assert.equal(mergeBoxes(Array.from({ length: 9 }, (_, i) => b(i * 20, 0)), 1000, 1000), null);
  assert.equal(mergeBoxes([b(0, 0, 600, 500)], 1000, 1000), null);
});

test('the reporter reads back what was noted after the repaint and sends one report per box', async () => {
  const calls = [];
  const reporter = createShapeReporter({ invoke: (command, args) => { calls.push({ command, args }); return Promise.resolve(null); } });
  const reads = [];
  // Alpha 255 on the diagonal x == y of a 16 x 16 canvas.
  const ctx = {
    getImageData(left, top, width, height) {
      reads.push([left, top, width, height]);
      const data = new Uint8ClampedArray(width * height * 4);
      for (let y = 0; y < height; y++) for (let x = 0; x < width; x++) if (left + x === top + y) data[(y * width + x) * 4 + 3] = 255;
      return { data };
    },
  };
  const model = createOverlayModel();
  const flush = () => new Promise((resolve) => setImmediate(resolve));

  // Nothing noted yet: the first report is the whole canvas; with nothing drawn, without reading it.
  reporter.report(ctx, 16, 16, model);
  await flush();
  assert.deepEqual(calls, [{ command: 'set_overlay_shape', args: { canvasWidth: 16, canvasHeight: 16, left: 0, top: 0, width: 16, height: 16, bits: '' } }]);
  assert.deepEqual(reads, []);

  model.apply(stroke('a', [[0, 0]]));
  reporter.note([{ left: 2, top: 1, width: 8, height: 2 }]);
  reporter.report(ctx, 16, 16, model);
  await flush();
  assert.deepEqual(reads, [[2, 1, 8, 2]]);
  // Rows y = 1 and y = 2 of x = 2..9: only (2, 2) is on.
  assert.deepEqual(calls[1].args, { canvasWidth: 16, canvasHeight: 16, left: 2, top: 1, width: 8, height: 2, bits: toBase64(Uint8Array.of(0, 0x80)) });

  // A repaint with nothing noted reports nothing.
  reporter.report(ctx, 16, 16, model);
  await flush();
  assert.equal(calls.length, 2);

  // The whole canvas after a resize, with what is drawn in it.
  reporter.note([{ left: 0, top: 0, width: 1, height: 1 }]);
  reporter.note(null);
  reporter.note([{ left: 0, top: 0, width: 1, height: 1 }]);
  reporter.report(ctx, 16, 16, model);
  await flush();
  assert.deepEqual(reads.at(-1), [0, 0, 16, 16]);
  assert.equal(calls.length, 3);
  assert.equal(Buffer.from(calls[2].args.bits, 'base64').length, 32);
});

test('a failing or throwing invoke is ignored', async () => {
  for (const invoke of [() => Promise.reject('표시 창이 준비되지 않았습니다.'), () => { throw new Error('gone'); }]) {
    const reporter = createShapeReporter({ invoke });
    const rejections = [];
    const onRejection = (reason) => rejections.push(reason);
    process.on('unhandledRejection', onRejection);
    try {
      reporter.report({}, 8, 8, createOverlayModel());
      await new Promise((resolve) => setImmediate(resolve));
    } finally {
      process.off('unhandledRejection', onRejection);
    }
    assert.deepEqual(rejections, []);
  }
});
