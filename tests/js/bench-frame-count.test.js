import { test } from 'node:test';
import assert from 'node:assert/strict';

import { countFrames } from '../../bench/frame-count.mjs';

test('frames are told apart by overlapping tiles, not by arrival gaps', () => {
  const cases = [
    { what: 'nothing', messages: [], frames: 0 },
    {
      what: 'one key frame in three messages',
      messages: [
        { key: 1, rects: [[0, 0, 640, 128]] },
        { key: 1, rects: [[0, 128, 640, 128]] },
        { key: 1, rects: [[0, 256, 640, 64]] },
      ],
      frames: 1,
    },
    {
      what: 'the same cell twice: two frames',
      messages: [
        { key: 0, rects: [[64, 64, 64, 64]] },
        { key: 0, rects: [[64, 64, 64, 64]] },
      ],
      frames: 2,
    },
    {
      what: 'a drag: old and new place in one frame, then overlapping again',
      messages: [
        { key: 0, rects: [[0, 0, 128, 64], [256, 0, 128, 64]] },
        { key: 0, rects: [[128, 0, 64, 64]] },
        { key: 0, rects: [[100, 10, 64, 64]] },
      ],
      frames: 2,
    },
    {
      what: 'touching edges do not overlap',
      messages: [
        { key: 0, rects: [[0, 0, 64, 64]] },
        { key: 0, rects: [[64, 0, 64, 64]] },
      ],
      frames: 1,
    },
    {
      what: 'a key frame after an update starts anew',
      messages: [
        { key: 0, rects: [[0, 0, 64, 64]] },
        { key: 1, rects: [[64, 0, 64, 64]] },
      ],
      frames: 2,
    },
  ];
  for (const c of cases) assert.equal(countFrames(c.messages), c.frames, c.what);
});
