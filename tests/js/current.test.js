import { test } from 'node:test';
import assert from 'node:assert/strict';

import { Current } from '../../ui/common/current.js';

test('only the value set last is current; clear leaves none', () => {
  const current = new Current();
  const a = {};
  const b = {};
  assert.equal(current.value, null);
  assert.equal(current.is(a), false);
  assert.equal(current.set(a), a);
  assert.equal(current.is(a), true);
  current.set(b);
  assert.equal(current.is(a), false, 'the older value went stale');
  assert.equal(current.is(b), true);
  assert.equal(current.value, b);
  current.clear();
  assert.equal(current.is(b), false);
  assert.equal(current.value, null);
});

test('null and undefined are never current, even when set', () => {
  const current = new Current();
  assert.equal(current.is(null), false, 'nothing set yet must not match a null token');
  assert.equal(current.is(undefined), false);
  current.set(null);
  assert.equal(current.is(null), false);
});

test('next hands out distinct tokens; each stays current only until the next one', () => {
  const current = new Current();
  const first = current.next();
  const second = current.next();
  assert.notEqual(first, second);
  assert.equal(current.is(first), false);
  assert.equal(current.is(second), true);
});

test('a late answer of an overtaken request is recognised as stale', async () => {
  const current = new Current();
  const applied = [];
  const pending = [];
  const ask = (answer) => {
    const token = current.next();
    return new Promise((resolve) => pending.push(resolve)).then(() => {
      if (current.is(token)) applied.push(answer);
    });
  };
  const done = Promise.all([ask('old'), ask('new')]);
  pending[1]();
  pending[0](); // the older answer arrives last
  await done;
  assert.deepEqual(applied, ['new']);
});
