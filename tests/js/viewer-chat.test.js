import { test } from 'node:test';
import assert from 'node:assert/strict';

import { createChat, parseChatMessage } from '../../tools/viewer/chat.js';
import { RateLimiter } from '../../tools/viewer/rate.js';
import { FakeDataChannel, flush } from './support/fakes.js';
import { manualTimers } from './viewer-support.js';

function setup() {
  const timers = manualTimers(1_700_000_000_000);
  const chat = createChat({
    now: timers.now,
    random: () => 0.5,
    sendLimiter: new RateLimiter(5, timers.now),
    receiveLimiter: new RateLimiter(20, timers.now),
  });
  const channel = new FakeDataChannel('chat');
  chat.attach(channel);
  channel.open();
  return { chat, channel, timers };
}

const line = (text, id = 'x') => JSON.stringify({ kind: 'chat', id, text, at: 5 });

test('a sent line is the chat message form, trimmed, and shown as mine', () => {
  const { chat, channel, timers } = setup();
  assert.equal(chat.send('  안녕하세요  '), true);
  const sent = JSON.parse(channel.sent[0]);
  assert.deepEqual(Object.keys(sent), ['kind', 'id', 'text', 'at']);
  assert.equal(sent.kind, 'chat');
  assert.equal(sent.text, '안녕하세요');
  assert.equal(sent.at, timers.now());
  assert.match(sent.id, /^[0-9a-z]+$/);
  assert.deepEqual(chat.history(), [{ id: sent.id, text: '안녕하세요', mine: true }]);
  assert.equal(chat.send('   '), false);
  assert.equal(chat.send('x'.repeat(600)), true);
  assert.equal(JSON.parse(channel.sent[1]).text.length, 500);
  assert.equal(chat.send('x'.repeat(499) + '😀'), true);
  assert.equal(JSON.parse(channel.sent[2]).text, 'x'.repeat(499));
});

test('at most five lines a second are sent', () => {
  const { chat, channel, timers } = setup();
  const results = [1, 2, 3, 4, 5, 6].map((i) => chat.send(`line ${i}`));
  assert.deepEqual(results, [true, true, true, true, true, false]);
  timers.advance(1000);
  assert.equal(chat.send('line 6'), true);
  assert.equal(channel.sent.length, 6);
});

test('nothing is sent on a closed channel', async () => {
  const { chat, channel } = setup();
  channel.close();
  await flush(); // the close event
  assert.equal(chat.isOpen(), false);
  assert.equal(chat.send('hello'), false);
  assert.deepEqual(channel.sent, []);
});

test('received lines are validated like the agent does', () => {
  const cases = [
    [line('hi'), { id: 'x', text: 'hi' }],
    [line('a'.repeat(600), 'b'.repeat(100)), { id: 'b'.repeat(64), text: 'a'.repeat(500) }],
    // Cut at whole code points: no half of a surrogate pair is kept.
    [line('a'.repeat(499) + '😀', 'b'.repeat(63) + '😀'), { id: 'b'.repeat(63), text: 'a'.repeat(499) }],
    [line(''), null],
    [JSON.stringify({ kind: 'note', id: 'x', text: 'hi' }), null],
    [JSON.stringify({ kind: 'chat', id: 1, text: 'hi' }), null],
    [JSON.stringify({ kind: 'chat', id: 'x', text: ['hi'] }), null],
    ['null', null],
    ['[]', null],
    ['not json', null],
    [new ArrayBuffer(4), null],
  ];
  for (const [data, expected] of cases) assert.deepEqual(parseChatMessage(data), expected, String(data));
});

test('twenty received messages a second are considered, the rest dropped', () => {
  const { chat, channel } = setup();
  channel.receive('garbage'); // counts against the limit too
  for (let i = 0; i < 20; i += 1) channel.receive(line(`m${i}`, `id${i}`));
  assert.equal(chat.history().length, 19);
  assert.equal(chat.history().at(-1).text, 'm18');
  assert.equal(chat.history()[0].mine, false);
});

test('the history keeps the newest hundred lines', () => {
  const { chat, channel, timers } = setup();
  for (let i = 0; i < 101; i += 1) {
    channel.receive(line(`m${i}`, `id${i}`));
    timers.advance(100);
  }
  assert.equal(chat.history().length, 100);
  assert.equal(chat.history()[0].text, 'm1');
});

test('a channel replaced by a new one no longer feeds the history', () => {
  const { chat, channel } = setup();
  const next = new FakeDataChannel('chat');
  next.open();
  chat.attach(next);
  channel.receive(line('old'));
  next.receive(line('new'));
  assert.deepEqual(chat.history().map((l) => l.text), ['new']);
});
