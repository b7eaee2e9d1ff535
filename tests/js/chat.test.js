import { test } from 'node:test';
import assert from 'node:assert/strict';

import { createChat } from '../../ui/chat.js';
import { parseChatMessage } from '../../ui/common/chat-message.js';
import { makeId as makeMessageId } from '../../ui/common/ids.js';
import { cutUnits } from '../../ui/common/text.js';
import { RateLimiter } from '../../ui/common/rate-limiter.js';
import { FakeDataChannel, fakeInvoke, fakeMainWindow, manualTimers, settle } from './support/page-doubles.js';

function setup({ focused = true, minimized = false, answers = {} } = {}) {
  const timers = manualTimers();
  const invoke = fakeInvoke(answers);
  const mainWindow = fakeMainWindow({ focused, minimized });
  let changes = 0;
  const chat = createChat({ invoke, mainWindow, now: timers.now, onChange: () => (changes += 1) });
  const channel = new FakeDataChannel('chat');
  chat.attach(channel);
  channel.open();
  return { timers, invoke, mainWindow, chat, channel, changes: () => changes };
}

const line = (text, id = 'a1') => JSON.stringify({ kind: 'chat', id, text, at: 1 });

test('RateLimiter admits max per sliding second and does not count refusals', () => {
  let t = 0;
  const limiter = new RateLimiter(3, () => t);
  assert.deepEqual([limiter.allow(), limiter.allow(), limiter.allow(), limiter.allow()], [true, true, true, false]);
  t = 999;
  assert.equal(limiter.allow(), false, 'stamps 999 ms old still count');
  t = 1000;
  assert.equal(limiter.allow(), true, 'stamps 1000 ms old have left the window');
  assert.equal(limiter.allow(), true);
  assert.equal(limiter.allow(), true);
  assert.equal(limiter.allow(), false);
  assert.deepEqual(limiter.stamps, [1000, 1000, 1000]);
});

test('six lines within a second: five go out, the sixth waits in the input until the first is a second old', async () => {
  const { chat, channel, timers } = setup();
  for (let i = 1; i <= 5; i += 1) {
    chat.setInput(`line ${i}`);
    assert.equal(chat.send(), true);
    await timers.advance(100);
  }
  chat.setInput('line 6');
  assert.equal(chat.send(), false);
  assert.equal(chat.input, 'line 6');
  assert.equal(channel.sent.length, 5);
  assert.equal(chat.history.length, 5);

  await timers.advance(499); // first line is 999 ms old
  assert.equal(chat.send(), false);
  await timers.advance(1); // now exactly 1000 ms
  assert.equal(chat.send(), true);
  assert.equal(chat.input, '');
  assert.deepEqual(
    channel.sent.map((data) => JSON.parse(data).text),
    ['line 1', 'line 2', 'line 3', 'line 4', 'line 5', 'line 6'],
  );
  assert.deepEqual(chat.history.map((l) => [l.text, l.mine]).at(-1), ['line 6', true]);
});

test('a sent message carries kind, a fresh id, the trimmed text and the time', () => {
  const { chat, channel, timers } = setup();
  chat.setInput('  안녕하세요 <b>x</b>  \n');
  chat.send();
  const message = JSON.parse(channel.sent[0]);
  assert.deepEqual(Object.keys(message), ['kind', 'id', 'text', 'at']);
  assert.equal(message.kind, 'chat');
  assert.equal(message.text, '안녕하세요 <b>x</b>');
  assert.equal(message.at, timers.now());
  assert.ok(message.id.endsWith(timers.now().toString(36)), message.id);
  assert.match(message.id, /^[0-9a-z]{1,8}[0-9a-z]+$/);
  assert.deepEqual(chat.history, [{ id: message.id, text: '안녕하세요 <b>x</b>', mine: true }]);
});

test('message id: up to eight base-36 digits of the random fraction, then the time in base 36', () => {
  assert.equal(makeMessageId(() => 36 ** 3, () => 0.5), 'i' + (36 ** 3).toString(36));
  const long = makeMessageId(() => 0, () => 0.123456789);
  assert.equal(long.length, 9);
  assert.equal(long.slice(0, 8), (0.123456789).toString(36).slice(2, 10));
  assert.equal(makeMessageId(() => 35, () => 0), 'z', 'a zero fraction has no digits');
});

test('blank lines are not sent; long lines are cut to 500 UTF-16 units; sending needs an open channel', async () => {
  const { chat, channel } = setup();
  chat.setInput('   \n\t ');
  assert.equal(chat.send(), false);
  assert.equal(channel.sent.length, 0);

  chat.setInput('😀'.repeat(300)); // 600 UTF-16 units
  assert.equal(chat.send(), true);
  assert.equal(JSON.parse(channel.sent[0]).text.length, 500);

  // A closed channel neither sends nor uses up the limiter.
  const closedChat = createChat({ invoke: fakeInvoke(), mainWindow: fakeMainWindow(), now: () => 5 });
  const pending = new FakeDataChannel('chat');
  closedChat.attach(pending);
  for (let i = 0; i < 6; i += 1) {
    closedChat.setInput('hi');
    assert.equal(closedChat.send(), false);
  }
  assert.equal(closedChat.input, 'hi');
  pending.open();
  for (let i = 0; i < 5; i += 1) {
    closedChat.setInput(`hi ${i}`);
    assert.equal(closedChat.send(), true, `send ${i}`);
  }
});

test('a send that throws on a closing channel keeps the line in the input', () => {
  const { chat, channel } = setup();
  channel.send = () => {
    throw new Error('closing');
  };
  chat.setInput('hello');
  assert.equal(chat.send(), false);
  assert.equal(chat.input, 'hello');
  assert.equal(chat.history.length, 0);
});

test('twenty-one messages within a second: twenty are considered, the twenty-first is dropped', async () => {
  const { chat, channel, timers } = setup();
  channel.deliver('not json'); // counts against the limit although invalid
  for (let i = 1; i <= 19; i += 1) channel.deliver(line(`m${i}`, `id${i}`));
  channel.deliver(line('m21', 'id21'));
  assert.equal(chat.history.length, 19);
  assert.equal(chat.history.at(-1).text, 'm19');

  await timers.advance(1000);
  channel.deliver(line('later', 'id22'));
  assert.equal(chat.history.at(-1).text, 'later');
});

test('incoming text is cut to 500 and the id to 64 UTF-16 units', () => {
  const { chat, channel } = setup();
  channel.deliver(line('가'.repeat(600), 'x'.repeat(100)));
  channel.deliver(line('😀'.repeat(300), '😀'.repeat(50)));
  assert.equal(chat.history[0].text, '가'.repeat(500));
  assert.equal(chat.history[0].id, 'x'.repeat(64));
  assert.equal(chat.history[1].text.length, 500);
  assert.equal(chat.history[1].id.length, 64);
  assert.equal(chat.history[1].mine, false);
});

const lone = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;

test('cuts never split a surrogate pair, in either direction or in the toast', async () => {
  const cases = [
    ['a'.repeat(499) + '😀', 500, 'a'.repeat(499)],
    ['a'.repeat(498) + '😀b', 500, 'a'.repeat(498) + '😀'],
    ['😀'.repeat(300), 500, '😀'.repeat(250)],
    ['a'.repeat(500) + '😀', 500, 'a'.repeat(500)],
    ['x'.repeat(63) + '😀', 64, 'x'.repeat(63)],
    ['😀', 1, ''],
  ];
  for (const [text, max, expected] of cases) assert.equal(cutUnits(text, max), expected, `${text.length} units cut at ${max}`);

  const { chat, channel, invoke } = setup({ focused: false });
  await channel.deliver(line('a'.repeat(499) + '😀', 'x'.repeat(63) + '😀'));
  assert.equal(chat.history[0].text, 'a'.repeat(499));
  assert.equal(chat.history[0].id, 'x'.repeat(63));
  const toast = invoke.calls.find((call) => call.command === 'show_chat_toast');
  assert.equal(toast.args.text, 'a'.repeat(499));
  assert.doesNotMatch(toast.args.text, lone);

  chat.setInput('b'.repeat(499) + '😀');
  assert.equal(chat.send(), true);
  assert.equal(JSON.parse(channel.sent.at(-1)).text, 'b'.repeat(499));
  assert.doesNotMatch(JSON.parse(channel.sent.at(-1)).text, lone);
});

test('invalid chat messages are dropped', () => {
  const cases = [
    ['empty text', line('')],
    ['kind not chat', JSON.stringify({ kind: 'stroke', id: 'a', text: 'x' })],
    ['numeric id', JSON.stringify({ kind: 'chat', id: 7, text: 'x' })],
    ['numeric text', JSON.stringify({ kind: 'chat', id: 'a', text: 7 })],
    ['missing id', JSON.stringify({ kind: 'chat', text: 'x' })],
    ['null', 'null'],
    ['array', JSON.stringify(['chat'])],
    ['string', JSON.stringify('chat')],
    ['not JSON', '{kind: chat'],
    ['binary', new TextEncoder().encode(line('x')).buffer],
  ];
  for (const [name, data] of cases) assert.equal(parseChatMessage(data), null, name);
  const { chat, channel, invoke } = setup({ focused: false });
  for (const [, data] of cases) channel.deliver(data);
  assert.equal(chat.history.length, 0);
  assert.equal(invoke.calls.length, 0);
});

test('the incoming at is ignored: lines keep arrival order', () => {
  const { chat, channel } = setup();
  channel.deliver(JSON.stringify({ kind: 'chat', id: 'b', text: 'second', at: 9e12 }));
  channel.deliver(JSON.stringify({ kind: 'chat', id: 'a', text: 'first', at: 1 }));
  assert.deepEqual(chat.history.map((l) => l.text), ['second', 'first']);
});

test('the 101st line pushes the oldest out; teardown keeps the history, reset empties it', async () => {
  const { chat, channel, timers } = setup();
  for (let i = 1; i <= 101; i += 1) {
    channel.deliver(line(`line ${i}`, `id${i}`));
    if (i % 20 === 0) await timers.advance(1000);
  }
  assert.equal(chat.history.length, 100);
  assert.equal(chat.history[0].text, 'line 2');
  assert.equal(chat.history[99].text, 'line 101');

  chat.setInput('draft');
  chat.detach();
  assert.equal(chat.open, false);
  assert.equal(channel.closed, true);
  assert.equal(chat.channel, null);
  assert.equal(chat.history.length, 100);

  chat.reset();
  assert.deepEqual(chat.history, []);
  assert.equal(chat.input, '');
});

test('the open flag follows the channel, and a stale channel cannot change it', () => {
  const { chat, channel } = setup();
  assert.equal(chat.open, true);
  channel.onclose({});
  assert.equal(chat.open, false);

  const second = new FakeDataChannel('chat');
  chat.attach(second);
  second.open();
  channel.onclose({}); // late close of the old link
  channel.deliver(line('from the old link'));
  assert.equal(chat.open, true);
  assert.equal(chat.history.length, 0);
});

test('toast trigger: focused and not minimized shows nothing; unfocused or minimized shows the toast, then asks for attention', async () => {
  const table = [
    { focused: true, minimized: false, toast: false },
    { focused: true, minimized: true, toast: true },
    { focused: false, minimized: false, toast: true },
    { focused: false, minimized: true, toast: true },
  ];
  for (const row of table) {
    const log = [];
    const { chat, channel, invoke, mainWindow } = setup({
      focused: row.focused,
      minimized: row.minimized,
      answers: { show_chat_toast: () => log.push('show_chat_toast') },
    });
    mainWindow.log = log;
    await channel.deliver(line('도와드릴게요'));
    assert.equal(chat.history.length, 1, JSON.stringify(row));
    if (row.toast) {
      assert.deepEqual(invoke.calls, [{ command: 'show_chat_toast', args: { text: '도와드릴게요' } }]);
      assert.deepEqual(log, ['show_chat_toast', 'attention:critical'], JSON.stringify(row));
    } else {
      assert.deepEqual(invoke.calls, [], JSON.stringify(row));
      assert.deepEqual(log, []);
    }
  }
});

test('a failing toast neither throws nor asks for attention; the next line tries again', async () => {
  let fail = true;
  const { channel, invoke, mainWindow } = setup({
    focused: false,
    answers: {
      show_chat_toast: () => {
        if (fail) throw '알림 표시 실패: x';
      },
    },
  });
  await channel.deliver(line('one'));
  assert.deepEqual(mainWindow.attention, []);
  fail = false;
  await channel.deliver(line('two'));
  assert.deepEqual(invoke.calls.map((c) => c.args.text), ['one', 'two']);
  assert.deepEqual(mainWindow.attention, ['critical']);
});

test('gaining focus hides the toast; losing it does nothing', async () => {
  const { chat, invoke } = setup({ answers: { hide_chat_toast: () => { throw 'ignored'; } } });
  await chat.focusChanged(false);
  assert.deepEqual(invoke.calls, []);
  await chat.focusChanged(true);
  await settle();
  assert.deepEqual(invoke.names(), ['hide_chat_toast']);
});

test('every change of history, input or open flag is announced', () => {
  const { chat, channel, changes } = setup();
  const before = changes();
  channel.deliver(line('x'));
  chat.setInput('y');
  chat.setInput('y'); // no change
  chat.send();
  assert.equal(changes() - before, 3);
});
