import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createOverlayModel, validatePoints } from '../../ui/overlay-model.js';
import { firstCodePoints } from '../../ui/common/text.js';

const RED = '#ff0000';

function pts(n, start = 0) {
  return Array.from({ length: n }, (_, i) => ({ x: ((start + i) % 1000) / 1000, y: 0.5 }));
}

// Fields given in `fields` win, undefined included.
function stroke(id, points, fields = {}) {
  return { kind: 'stroke', id, color: RED, width: 4, points, ...fields };
}

// A copy of the model's state, so a test can compare before and after.
function snapshot(model) {
  return structuredClone({ strokes: model.strokes, laser: model.laser });
}

function assertRefused(model, msg) {
  const before = snapshot(model);
  assert.equal(model.apply(msg), false, JSON.stringify(msg)?.slice(0, 120));
  assert.deepEqual(snapshot(model), before);
}

// A stroke of exactly n points, built from messages of at most 512.
function grow(model, id, n) {
  for (let have = 0; have < n; have += 512) {
    assert.equal(model.apply(stroke(id, pts(Math.min(512, n - have), have))), true);
  }
  assert.equal(model.strokes.find((s) => s.id === id).points.length, n);
}

test('a stroke of 600 points keeps its first 512', () => {
  const m = createOverlayModel();
  const points = pts(600);
  assert.equal(m.apply(stroke('a', points)), true);
  assert.equal(m.strokes.length, 1);
  assert.deepEqual(m.strokes[0].points, points.slice(0, 512));
});

test('one bad entry among the first 512 refuses the whole stroke; entries past 512 are not looked at', () => {
  const badEntries = [
    { x: 0.1, y: '0.5' },
    { x: 0.1 },
    { y: 0.1 },
    { x: null, y: 0.1 },
    { x: NaN, y: 0.1 },
    { x: 0.1, y: Infinity },
    { x: true, y: 0.1 },
    null,
    undefined,
    7,
    'x',
  ];
  for (const bad of badEntries) {
    for (const at of [0, 300, 511]) {
      const m = createOverlayModel();
      m.apply(stroke('keep', pts(3)));
      const points = pts(520);
      points[at] = bad;
      assertRefused(m, stroke('new', points));
      assertRefused(m, stroke('keep', points)); // nor does it extend
    }
  }
  const m = createOverlayModel();
  const points = pts(520);
  points[512] = { x: 'left', y: 0.1 };
  assert.equal(m.apply(stroke('a', points)), true);
  assert.equal(m.strokes[0].points.length, 512);
});

test('point lists that are not non-empty arrays are refused', () => {
  for (const points of [[], undefined, null, {}, { 0: { x: 0, y: 0 }, length: 1 }, 'pts', 3]) {
    assertRefused(createOverlayModel(), stroke('a', points));
  }
  // A hole in a sparse array is a bad entry, not a skipped one.
  const sparse = [{ x: 0, y: 0 }, , { x: 1, y: 1 }]; // eslint-disable-line no-sparse-arrays
  assert.equal(validatePoints(sparse), null);
});

test('stroke points are clamped to the window; laser positions outside are refused', () => {
  const m = createOverlayModel();
  assert.equal(m.apply(stroke('a', [{ x: 1.5, y: -0.25 }, { x: -3, y: 2 }, { x: 0.25, y: 0.75 }])), true);
  assert.deepEqual(m.strokes[0].points, [{ x: 1, y: 0 }, { x: 0, y: 1 }, { x: 0.25, y: 0.75 }]);

  for (const [x, y] of [[1.5, 0.5], [0.5, 1.0001], [-0.01, 0.5], [0.5, -1e-9], ['0.5', 0.5], [0.5, null], [NaN, 0.5], [0.5, undefined]]) {
    assertRefused(m, { kind: 'laser', x, y, color: RED });
  }
  for (const [x, y] of [[0, 0], [1, 1], [0.3, 0.7]]) {
    assert.equal(m.apply({ kind: 'laser', x, y, color: RED }), true);
    assert.deepEqual(m.laser, { x, y, color: RED });
  }
});

test('colours are "#" and six hex digits in any case; other forms refuse the message', () => {
  for (const color of ['#abcdef', '#ABCDEF', '#aBc12F', '#000000']) {
    const m = createOverlayModel();
    assert.equal(m.apply(stroke('a', pts(1), { color })), true, color);
    assert.equal(m.strokes[0].color.toLowerCase(), color.toLowerCase());
    assert.equal(m.apply({ kind: 'laser', x: 0.5, y: 0.5, color }), true, color);
    assert.equal(m.laser.color.toLowerCase(), color.toLowerCase());
  }
  for (const color of ['#abc', 'red', 'abcdef', '#abcdeg', '#abcdef0', '#abcde', '#abcdef\n', ' #abcdef', '##abcdef', 0xabcdef, null, undefined, ['#abcdef']]) {
    const m = createOverlayModel();
    assertRefused(m, stroke('a', pts(1), { color }));
    assertRefused(m, { kind: 'laser', x: 0.5, y: 0.5, color });
  }
});

test('widths are clamped to 1..24; a width that is not a finite number refuses the stroke', () => {
  for (const [given, kept] of [[0.5, 1], [0, 1], [-5, 1], [1, 1], [7.5, 7.5], [24, 24], [30, 24], [1e308, 24]]) {
    const m = createOverlayModel();
    assert.equal(m.apply(stroke('a', pts(2), { width: given })), true);
    assert.equal(m.strokes[0].width, kept, `width ${given}`);
  }
  for (const width of [NaN, Infinity, -Infinity, '4', null, undefined, [4], { valueOf: () => 4 }]) {
    assertRefused(createOverlayModel(), stroke('a', pts(2), { width }));
  }
});

test('extending a stroke stops at 4000 points and still asks for a repaint when full', () => {
  const m = createOverlayModel();
  grow(m, 'a', 3990);
  const extra = pts(20, 500);
  assert.equal(m.apply(stroke('a', extra)), true);
  const points = m.strokes[0].points;
  assert.equal(points.length, 4000);
  assert.deepEqual(points.slice(3990), extra.slice(0, 10));

  const before = snapshot(m);
  assert.equal(m.apply(stroke('a', pts(5))), true);
  assert.deepEqual(snapshot(m), before);
});

test('an extension continues the first message\'s line; colour and width stay as first given', () => {
  const m = createOverlayModel();
  m.apply(stroke('a', [{ x: 0.1, y: 0.1 }], { color: '#00ff00', width: 3 }));
  m.apply(stroke('b', [{ x: 0.9, y: 0.9 }]));
  m.apply(stroke('a', [{ x: 0.2, y: 0.2 }, { x: 0.3, y: 0.3 }], { color: '#0000ff', width: 20 }));
  assert.deepEqual(m.strokes.map((s) => s.id), ['a', 'b']);
  assert.deepEqual(m.strokes[0], {
    id: 'a', color: '#00ff00', width: 3,
    points: [{ x: 0.1, y: 0.1 }, { x: 0.2, y: 0.2 }, { x: 0.3, y: 0.3 }],
  });
  // An invalid extension (here a bad colour) changes nothing.
  assertRefused(m, stroke('a', pts(2), { color: 'blue' }));
});

test('the 201st stroke drops the oldest, whose id then starts afresh', () => {
  const m = createOverlayModel();
  for (let i = 0; i < 200; i++) m.apply(stroke(`s${i}`, pts(1, i)));
  assert.equal(m.strokes.length, 200);
  assert.equal(m.apply(stroke('s200', pts(1))), true);
  assert.equal(m.strokes.length, 200);
  assert.equal(m.strokes[0].id, 's1');
  assert.equal(m.strokes.at(-1).id, 's200');

  // "s0" is gone: the same id makes a new stroke (dropping "s1") instead of
  // extending a ghost.
  m.apply(stroke('s0', pts(2), { color: '#123456' }));
  assert.equal(m.strokes.length, 200);
  assert.equal(m.strokes[0].id, 's2');
  assert.deepEqual(m.strokes.at(-1), { id: 's0', color: '#123456', width: 4, points: pts(2) });
});

test('ids are cut to 64 characters: ids that agree that far address one stroke', () => {
  const m = createOverlayModel();
  const base = 'k'.repeat(64);
  m.apply(stroke(`${base}-first`, [{ x: 0, y: 0 }]));
  m.apply(stroke(`${base}-second`, [{ x: 1, y: 1 }]));
  m.apply(stroke(base, [{ x: 0.5, y: 0.5 }]));
  assert.equal(m.strokes.length, 1);
  assert.equal(m.strokes[0].id, base);
  assert.equal(m.strokes[0].points.length, 3);

  // Characters, not UTF-16 units: an emoji at the 64th place is kept whole.
  const emoji = `${'a'.repeat(63)}😀`;
  m.apply(stroke(`${emoji}tail`, pts(1)));
  assert.equal(m.strokes.at(-1).id, emoji);
  assert.equal(firstCodePoints('가나다', 2), '가나');
  assert.equal(firstCodePoints('ab', 64), 'ab');

  // Ids are plain keys, whatever they spell.
  const n = createOverlayModel();
  for (const id of ['__proto__', 'constructor', 'toString', 'hasOwnProperty']) n.apply(stroke(id, pts(1)));
  assert.deepEqual(n.strokes.map((s) => s.id), ['__proto__', 'constructor', 'toString', 'hasOwnProperty']);
});

test('an empty id, or one that is not a string, refuses the stroke', () => {
  for (const id of ['', undefined, null, 5, ['a'], { toString: () => 'a' }]) {
    assertRefused(createOverlayModel(), stroke(id, pts(1)));
  }
});

test('"undo" removes the newest created stroke, even after an older one was extended', () => {
  const m = createOverlayModel();
  m.apply(stroke('old', pts(1)));
  m.apply(stroke('new', pts(1)));
  m.apply(stroke('old', pts(2, 10)));
  assert.equal(m.apply({ kind: 'undo' }), true);
  assert.deepEqual(m.strokes.map((s) => [s.id, s.points.length]), [['old', 3]]);
  // The undone id is free again.
  m.apply(stroke('new', pts(1), { color: '#00ff00' }));
  assert.equal(m.strokes.at(-1).color, '#00ff00');
  assert.equal(m.strokes.at(-1).points.length, 1);

  const empty = createOverlayModel();
  assert.equal(empty.apply({ kind: 'undo' }), true, 'repaints even when there is nothing to undo');
  assert.deepEqual(empty.strokes, []);
});

test('"clear" removes strokes and the laser; "laser_hide" only the laser; a new laser replaces the old', () => {
  const m = createOverlayModel();
  m.apply(stroke('a', pts(2)));
  m.apply({ kind: 'laser', x: 0.1, y: 0.2, color: '#00ff00' });
  m.apply({ kind: 'laser', x: 0.3, y: 0.4, color: '#0000FF', extra: 1 });
  assert.deepEqual(m.laser, { x: 0.3, y: 0.4, color: '#0000FF' });
  assert.equal(m.apply({ kind: 'laser_hide' }), true);
  assert.equal(m.laser, null);
  assert.equal(m.strokes.length, 1);

  m.apply({ kind: 'laser', x: 0.1, y: 0.2, color: '#00ff00' });
  assert.equal(m.apply({ kind: 'clear' }), true);
  assert.deepEqual(snapshot(m), { strokes: [], laser: null });
  // After a clear an old id starts a new stroke with its new colour.
  m.apply(stroke('a', pts(1), { color: '#abcdef' }));
  assert.equal(m.strokes[0].color, '#abcdef');
});

test('anything that is not an annotation message is ignored', () => {
  const m = createOverlayModel();
  m.apply(stroke('a', pts(2)));
  for (const msg of [null, undefined, 0, 42, 'clear', true, [], ['clear'], {}, { kind: 'Clear' }, { kind: 'erase' }, { kind: ['clear'] }]) {
    assertRefused(m, msg);
  }
});
