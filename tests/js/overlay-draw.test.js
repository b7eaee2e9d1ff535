import { test } from 'node:test';
import assert from 'node:assert/strict';
import { paintOverlay, laserRadius } from '../../ui/common/overlay-draw.js';
import { createOverlayModel } from '../../ui/overlay-model.js';

// A 2-D context that records what is drawn: method calls as [name, ...args],
// property writes as ['set', name, value], gradients with their stops.
function recordingContext() {
  const ops = [];
  const target = {
    createRadialGradient(...args) {
      const gradient = { args, stops: [], addColorStop: (at, color) => gradient.stops.push([at, color]) };
      ops.push(['createRadialGradient', ...args]);
      return gradient;
    },
  };
  const ctx = new Proxy(target, {
    get(t, name) {
      if (name in t) return t[name];
      return (...args) => ops.push([name, ...args]);
    },
    set(t, name, value) {
      ops.push(['set', name, value]);
      return true;
    },
  });
  return { ctx, ops };
}

function paint(messages, W, H) {
  const model = createOverlayModel();
  for (const m of messages) model.apply(m);
  const { ctx, ops } = recordingContext();
  paintOverlay(ctx, W, H, model);
  return ops;
}

const sets = (ops, name) => ops.filter((op) => op[0] === 'set' && op[1] === name).map((op) => op[2]);
const calls = (ops, name) => ops.filter((op) => op[0] === name);
const near = (a, b) => Math.abs(a - b) < 1e-9;

test('every repaint starts from a transparent canvas with round caps and joins', () => {
  const ops = paint([], 1920, 1080);
  assert.deepEqual(ops, [['clearRect', 0, 0, 1920, 1080], ['set', 'lineCap', 'round'], ['set', 'lineJoin', 'round']]);
});

test('points are fractions of the canvas; line widths scale with height / 1080 and are at least 1', () => {
  const line = (width) => ({ kind: 'stroke', id: `w${width}`, color: '#ff0000', width, points: [{ x: 0.25, y: 0.5 }, { x: 0.75, y: 0.5 }, { x: 1.5, y: 1 }] });
  const cases = [
    // [width as sent, canvas height, line width drawn]
    [4, 2160, 8],
    [4, 1080, 4],
    [0.5, 2160, 2],
    [30, 2160, 48],
    [30, 1080, 24],
    [1, 540, 1], // 0.5 device pixels would vanish
    [3, 270, 1],
  ];
  for (const [width, H, drawn] of cases) {
    const W = H * 2;
    const ops = paint([line(width)], W, H);
    assert.deepEqual(sets(ops, 'lineWidth'), [drawn], `width ${width} at height ${H}`);
    assert.deepEqual(calls(ops, 'moveTo'), [['moveTo', 0.25 * W, 0.5 * H]]);
    assert.deepEqual(calls(ops, 'lineTo'), [['lineTo', 0.75 * W, 0.5 * H], ['lineTo', W, H]]);
    assert.equal(calls(ops, 'fill').length, 0, 'a line is not filled');
    assert.equal(calls(ops, 'stroke').length, 1);
  }
});

test('strokes are painted oldest first, each in its own colour', () => {
  const ops = paint([
    { kind: 'stroke', id: 'a', color: '#112233', width: 2, points: [{ x: 0, y: 0 }, { x: 1, y: 1 }] },
    { kind: 'stroke', id: 'b', color: '#AABBCC', width: 6, points: [{ x: 0, y: 1 }, { x: 1, y: 0 }] },
  ], 100, 1080);
  assert.deepEqual(sets(ops, 'strokeStyle'), ['#112233', '#AABBCC']);
  assert.deepEqual(sets(ops, 'lineWidth'), [2, 6]);
  assert.equal(calls(ops, 'beginPath').length, 2);
  assert.equal(calls(ops, 'stroke').length, 2);
});

test('a stroke of one point is a filled dot of radius width × s / 2, at least 1', () => {
  for (const [width, H, radius] of [[10, 1080, 5], [10, 2160, 10], [1, 1080, 1], [1, 540, 1]]) {
    const ops = paint([{ kind: 'stroke', id: 'd', color: '#00ff00', width, points: [{ x: 0.5, y: 0.25 }] }], 400, H);
    const [arc] = calls(ops, 'arc');
    assert.deepEqual(arc.slice(1, 4), [200, 0.25 * H, radius], `width ${width} at height ${H}`);
    assert.ok(near(arc[5] - arc[4], 2 * Math.PI), 'a full circle');
    assert.deepEqual(sets(ops, 'fillStyle'), ['#00ff00']);
    const names = ops.map((op) => op[0]);
    assert.ok(names.indexOf('fill') > names.indexOf('arc') && names.indexOf('stroke') > names.indexOf('fill'));
  }
});

test('the laser radius is 14 × s, at least 6', () => {
  assert.equal(laserRadius(1080), 14);
  assert.equal(laserRadius(2160), 28);
  assert.equal(laserRadius(300), 6);
  assert.equal(laserRadius(0), 6);
});

test('the laser is a radial glow of 2.2 r with a core of 0.45 r, painted over all strokes', () => {
  const ops = paint([
    { kind: 'laser', x: 0.5, y: 0.5, color: '#Ff8800' },
    { kind: 'stroke', id: 'after', color: '#000000', width: 4, points: [{ x: 0, y: 0 }, { x: 1, y: 1 }] },
  ], 3840, 2160);
  const r = 28;
  const cx = 1920;
  const cy = 1080;
  const grad = calls(ops, 'createRadialGradient');
  assert.equal(grad.length, 1);
  assert.deepEqual(grad[0].slice(1, 7).map((v) => Math.round(v * 1e9) / 1e9), [cx, cy, 0, cx, cy, 61.6]);

  const fills = sets(ops, 'fillStyle');
  const gradient = fills.find((f) => typeof f === 'object');
  assert.deepEqual(gradient.stops, [[0, '#Ff8800'], [0.35, '#Ff880099'], [1, '#Ff880000']]);
  assert.equal(fills.at(-1), '#Ff8800');

  const arcs = calls(ops, 'arc');
  assert.equal(arcs.length, 2);
  assert.ok(near(arcs[0][3], 2.2 * r) && near(arcs[1][3], 0.45 * r));

  // Laser after the last stroke's stroke().
  const names = ops.map((op) => op[0]);
  assert.ok(names.lastIndexOf('stroke') < names.indexOf('createRadialGradient'));
  assert.equal(names.at(-1), 'fill');
});
