import { test } from 'node:test';
import assert from 'node:assert/strict';

import { formatElapsed } from '../../ui/session-clock.js';

test('session clock text', () => {
  const start = 1_700_000_000_000;
  const table = [
    [0, '00:00'],
    [999, '00:00'],
    [59_000, '00:59'],
    [59_999, '00:59'],
    [60_000, '01:00'],
    [3_599_000, '59:59'],
    [3_600_000, '1:00:00'],
    [61 * 60_000, '1:01:00'],
    [(10 * 3600 + 5 * 60 + 3) * 1000, '10:05:03'],
    [(123 * 3600 + 4) * 1000, '123:00:04'],
    [-5_000, '00:00'],
  ];
  for (const [elapsed, text] of table) assert.equal(formatElapsed(start, start + elapsed), text, String(elapsed));
});
