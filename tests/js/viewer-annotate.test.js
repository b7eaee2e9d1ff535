import { test } from 'node:test';
import assert from 'node:assert/strict';

import { LASER_MS, PIECE_MS, createAnnotator } from '../../tools/viewer/annotate.js';
import { MAX_STROKE_POINTS } from '../../ui/common/annotation-message.js';
import { paintOverlay as drawInk } from '../../ui/common/overlay-draw.js';
import { manualTimers } from './viewer-support.js';

function setup() {
  const timers = manualTimers();
  const sent = [];
  let seed = 0;
  const annotator = createAnnotator({
    send: (m) => sent.push(m),
    now: timers.now,
    random: () => ((seed += 1) * 0.1234567) % 1,
    setTimeout: timers.setTimeout,
    clearTimeout: timers.clearTimeout,
  });
  return { annotator, sent, timers };
}

test('a stroke is streamed in pieces under one id, each with only its new points', () => {
  const { annotator, sent, timers } = setup();
  annotator.setColor('#22C55E');
  annotator.setWidth(8);
  annotator.strokeStart({ x: 0.1, y: 0.1 });
  assert.equal(sent.length, 1, 'the first point leaves at once');
  annotator.strokeMove({ x: 0.2, y: 0.1 });
  annotator.strokeMove({ x: 0.2, y: 0.1 }); // same point: skipped
  annotator.strokeMove({ x: 0.3, y: 0.1 });
  assert.equal(sent.length, 1, 'moves wait for the piece timer');
  timers.advance(PIECE_MS);
  annotator.strokeMove({ x: 0.4, y: 0.2 });
  annotator.strokeEnd();
  assert.equal(timers.pendingCount(), 0);

  assert.deepEqual(sent.map((m) => m.points), [
    [{ x: 0.1, y: 0.1 }],
    [{ x: 0.2, y: 0.1 }, { x: 0.3, y: 0.1 }],
    [{ x: 0.4, y: 0.2 }],
  ]);
  for (const m of sent) {
    assert.deepEqual(Object.keys(m), ['kind', 'id', 'color', 'width', 'points']);
    assert.equal(m.kind, 'stroke');
    assert.equal(m.id, sent[0].id);
    assert.equal(m.color, '#22C55E');
    assert.equal(m.width, 8);
  }
  assert.ok(sent[0].id.length > 0 && sent[0].id.length <= 64);

  annotator.strokeStart({ x: 0.5, y: 0.5 });
  assert.notEqual(sent.at(-1).id, sent[0].id, 'the next stroke has a new id');
});

test('points are clamped to the image and rounded', () => {
  const { annotator, sent } = setup();
  annotator.strokeStart({ x: -0.5, y: 1.7 });
  annotator.strokeMove({ x: 1 / 3, y: 0.5 });
  annotator.strokeEnd();
  assert.deepEqual(sent.flatMap((m) => m.points), [{ x: 0, y: 1 }, { x: 0.33333, y: 0.5 }]);
});

test('a long stroke goes on under a new id at the agent limit, starting at the last point', () => {
  const { annotator, sent } = setup();
  annotator.strokeStart({ x: 0, y: 0 });
  for (let i = 1; i <= MAX_STROKE_POINTS; i += 1) annotator.strokeMove({ x: i / 10000, y: 0.5 });
  annotator.strokeEnd();
  const ids = [...new Set(sent.map((m) => m.id))];
  assert.equal(ids.length, 2);
  const first = sent.filter((m) => m.id === ids[0]).flatMap((m) => m.points);
  const second = sent.filter((m) => m.id === ids[1]).flatMap((m) => m.points);
  assert.equal(first.length, MAX_STROKE_POINTS);
  assert.deepEqual(second[0], first.at(-1));
  assert.equal(second.length, 2);
  assert.ok(sent.every((m) => m.points.length <= 512), 'no piece exceeds what the agent reads');
  assert.equal(annotator.model().strokes.length, 2);
});

test('undo and clear are sent and mirrored locally', () => {
  const { annotator, sent } = setup();
  annotator.strokeStart({ x: 0.1, y: 0.1 });
  annotator.strokeEnd();
  annotator.strokeStart({ x: 0.2, y: 0.2 });
  annotator.strokeMove({ x: 0.3, y: 0.3 });
  annotator.undo(); // ends the open stroke first
  assert.deepEqual(sent.slice(-2).map((m) => m.kind), ['stroke', 'undo']);
  assert.deepEqual(annotator.model().strokes.map((s) => s.points[0]), [{ x: 0.1, y: 0.1 }]);
  annotator.laserMove({ x: 0.5, y: 0.5 });
  annotator.clear();
  assert.deepEqual(sent.at(-1), { kind: 'clear' });
  assert.deepEqual(annotator.model(), { strokes: [], laser: null });
});

test('the laser is sent at most every 33 ms with the newest position, then hidden', () => {
  const { annotator, sent, timers } = setup();
  annotator.laserHide();
  assert.deepEqual(sent, [], 'hiding a laser never shown sends nothing');
  annotator.laserMove({ x: 0.1, y: 0.1 });
  annotator.laserMove({ x: 0.2, y: 0.2 });
  annotator.laserMove({ x: 0.3, y: 0.3 });
  assert.deepEqual(sent, [{ kind: 'laser', x: 0.1, y: 0.1, color: '#f43f5e' }]);
  timers.advance(LASER_MS);
  assert.deepEqual(sent.at(-1), { kind: 'laser', x: 0.3, y: 0.3, color: '#f43f5e' });
  assert.equal(sent.length, 2);
  annotator.laserMove({ x: 0.4, y: 0.4 });
  annotator.laserHide();
  timers.advance(100);
  assert.deepEqual(sent.slice(2), [{ kind: 'laser_hide' }], 'a pending laser update is cancelled by hiding');
});

test('colours must be # and six hex digits; widths stay within 1..24', () => {
  const { annotator } = setup();
  for (const bad of ['red', '#fff', 'f43f5e', '#12345g']) {
    annotator.setColor(bad);
    assert.equal(annotator.color, '#f43f5e');
  }
  annotator.setWidth(40);
  assert.equal(annotator.width, 24);
  annotator.setWidth(0.2);
  assert.equal(annotator.width, 1);
  annotator.setWidth(NaN);
  assert.equal(annotator.width, 1);
});

test('local ink scales with the image height like the customer overlay', () => {
  const calls = [];
  const ctx = new Proxy(
    {},
    {
      get: (_, name) =>
        name === 'createRadialGradient'
          ? (...a) => ({ addColorStop: (...s) => calls.push(['stop', ...s]) })
          : (...args) => calls.push([name, ...args]),
      set: (_, name, value) => (calls.push([`=${String(name)}`, value]), true),
    },
  );
  drawInk(ctx, 3840, 2160, {
    strokes: [{ color: '#ffffff', width: 4, points: [{ x: 0.5, y: 0.5 }] }],
    laser: { x: 0.25, y: 0.25, color: '#f43f5e' },
  });
  assert.ok(calls.some((c) => c[0] === '=lineWidth' && c[1] === 8));
  assert.ok(calls.some((c) => c[0] === 'arc' && c[1] === 1920 && c[3] === 4), 'a one-point stroke is a dot');
  assert.ok(calls.some((c) => c[0] === 'arc' && c[1] === 960 && c[3] === 2.2 * 28));
  assert.deepEqual(calls.filter((c) => c[0] === 'stop').map((c) => c[2]), ['#f43f5e', '#f43f5e99', '#f43f5e00']);
});
