// The test helpers' waitFor: a check that hangs cannot outlast the deadline,
// and with attemptMs a hung check is given up and asked again, its late
// answer handed to dropLate.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { waitFor } from '../e2e/support/agent.js';

test('a hung check is asked again after attemptMs; its late answer goes to dropLate', async () => {
  let releaseFirst;
  const first = new Promise((resolve) => {
    releaseFirst = resolve;
  });
  let calls = 0;
  const dropped = [];
  let droppedOne;
  const dropSeen = new Promise((resolve) => {
    droppedOne = resolve;
  });
  const value = await waitFor(() => {
    calls += 1;
    return calls === 1 ? first : 'second';
  }, {
    timeout: 10000, attemptMs: 50, what: 'the answer',
    dropLate: (late) => {
      dropped.push(late);
      droppedOne();
    },
  });
  assert.equal(value, 'second');
  assert.equal(calls, 2);
  releaseFirst('first, too late');
  await dropSeen;
  assert.deepEqual(dropped, ['first, too late']);
});

test('a check that never answers fails at the deadline, with or without attempts', async (t) => {
  for (const [name, options] of [['one attempt', {}], ['attempts of 30 ms', { attemptMs: 30 }]]) {
    await t.test(name, async () => {
      let calls = 0;
      await assert.rejects(
        waitFor(() => {
          calls += 1;
          return new Promise(() => {});
        }, { timeout: 200, what: 'nothing', ...options }),
        /timed out waiting for nothing \(its check never answered\)/,
      );
      assert.ok(options.attemptMs ? calls > 1 : calls === 1, `${calls} calls`);
    });
  }
});
