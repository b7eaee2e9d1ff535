import { test } from 'node:test';
import assert from 'node:assert/strict';

import { receiveFrames } from '../../tools/viewer/receipts.js';
import { FakeDataChannel } from './support/fakes.js';

test('each frame message is passed on, then answered with the count received so far', () => {
  const channel = new FakeDataChannel('frames');
  channel.open();
  const frames = [];
  receiveFrames(channel, (data) => frames.push(data));
  const a = new ArrayBuffer(4);
  const b = new ArrayBuffer(8);
  channel.receive(a);
  channel.receive(b);
  assert.deepEqual(frames, [a, b]);
  assert.deepEqual(channel.sent.map((text) => JSON.parse(text)), [{ received: 1 }, { received: 2 }]);
});

test('a channel that is closing or refuses to send still passes frames on', () => {
  const channel = new FakeDataChannel('frames');
  channel.open();
  const frames = [];
  receiveFrames(channel, (data) => frames.push(data));
  channel.failSend = true;
  channel.receive(new ArrayBuffer(1));
  channel.readyState = 'closing';
  channel.receive(new ArrayBuffer(2));
  assert.equal(frames.length, 2);
  assert.deepEqual(channel.sent, []);
});
