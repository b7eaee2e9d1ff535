import { test } from 'node:test';
import assert from 'node:assert/strict';

import { createAnnotations } from '../../ui/annotations.js';
import { FakeDataChannel, fakeInvoke, manualTimers, settle } from './support/page-doubles.js';

function setup({ answers = {}, emitFails = () => null, monitor = 0 } = {}) {
  const timers = manualTimers();
  const log = [];
  const invoke = fakeInvoke(answers);
  const statuses = [];
  const pens = [];
  let selected = monitor;
  const emitTo = async (label, event, payload) => {
    const failure = emitFails(payload);
    if (failure !== null) throw failure;
    pens.push({ label, event, payload, at: timers.now() });
  };
  const relay = createAnnotations({
    invoke,
    emitTo,
    now: timers.now,
    setTimeout: timers.setTimeout,
    sharedMonitor: () => selected,
    setStatus: (text) => statuses.push(text),
  });
  const channel = new FakeDataChannel('tools');
  relay.attach(channel);
  channel.open();
  return { timers, invoke, relay, channel, statuses, pens, log, select: (id) => (selected = id) };
}

const stroke = (n) => JSON.stringify({ kind: 'stroke', id: `s${n}`, points: [[n, n]] });

test('the first message opens the overlay once and reaches it 120 ms later; the rest follow in order', async () => {
  const { timers, invoke, channel, pens, select } = setup({ monitor: 0 });
  select(1);
  const start = timers.now();
  channel.deliver(stroke(1));
  channel.deliver(stroke(2));
  await settle();
  assert.deepEqual(invoke.calls, [{ command: 'show_overlay', args: { monitorId: 1 } }]);
  await timers.advance(119);
  channel.deliver(stroke(3)); // arrives during the wait
  await settle();
  assert.deepEqual(pens, [], 'nothing reaches the overlay before the wait is over');
  await timers.advance(1);
  assert.deepEqual(
    pens.map((p) => [p.label, p.event, p.payload.id, p.at - start]),
    [
      ['overlay', 'pen', 's1', 120],
      ['overlay', 'pen', 's2', 120],
      ['overlay', 'pen', 's3', 120],
    ],
  );
  channel.deliver(stroke(4));
  await settle();
  assert.equal(pens.at(-1).payload.id, 's4');
  assert.equal(invoke.names().filter((n) => n === 'show_overlay').length, 1);
});

test('messages are forwarded unchanged; any JSON value goes on; binary and non-JSON are dropped', async () => {
  const { timers, channel, pens } = setup();
  const laser = { kind: 'laser', x: 0.25, y: 0.5, extra: { nested: ['<b>'] } };
  channel.deliver(JSON.stringify(laser));
  channel.deliver('42');
  channel.deliver('not json');
  channel.deliver(new Uint8Array([123, 125]).buffer);
  channel.deliver(new Blob(['{}']));
  await timers.advance(120);
  assert.deepEqual(pens.map((p) => p.payload), [laser, 42]);
});

test('a failed show_overlay reports, drops messages for 3000 ms and retries after that', async () => {
  let fail = true;
  const { timers, invoke, channel, statuses, pens } = setup({
    answers: {
      show_overlay: () => {
        if (fail) throw '표시 실패: no window';
      },
    },
  });
  channel.deliver(stroke(1));
  await settle();
  assert.deepEqual(statuses, ['화면 표시를 열지 못했습니다: 표시 실패: no window']);
  fail = false;

  await timers.advance(2999);
  channel.deliver(stroke(2));
  await settle();
  assert.equal(invoke.calls.length, 1, 'dropped inside the backoff window');

  await timers.advance(1);
  channel.deliver(stroke(3));
  await timers.advance(120);
  assert.deepEqual(invoke.names(), ['show_overlay', 'show_overlay']);
  assert.deepEqual(pens.map((p) => p.payload.id), ['s3']);
});

test('messages queued behind a failed step still run, and the first of them opens the overlay again', async () => {
  let attempts = 0;
  const { timers, invoke, channel, pens } = setup({
    answers: {
      show_overlay: () => {
        attempts += 1;
        if (attempts === 1) throw new Error('boom');
      },
    },
  });
  channel.deliver(stroke(1));
  channel.deliver(stroke(2));
  channel.deliver(stroke(3));
  await timers.advance(120);
  assert.deepEqual(invoke.names(), ['show_overlay', 'show_overlay']);
  assert.deepEqual(pens.map((p) => p.payload.id), ['s2', 's3']);
});

test('a failed event send clears the open flag, reports the error message and backs off', async () => {
  let fail = true;
  const { timers, invoke, relay, channel, statuses, pens } = setup({
    emitFails: () => (fail ? new Error('send failed') : null),
  });
  channel.deliver(stroke(1));
  await timers.advance(120);
  assert.equal(relay.overlayOpen, false);
  assert.deepEqual(statuses, ['화면 표시를 열지 못했습니다: send failed']);
  assert.equal(relay.backoffUntil, timers.now() + 3000);
  fail = false;
  await timers.advance(3000);
  channel.deliver(stroke(2));
  await timers.advance(120);
  assert.deepEqual(invoke.names(), ['show_overlay', 'show_overlay']);
  assert.deepEqual(pens.map((p) => p.payload.id), ['s2']);
});

test('the 241st message within a second is dropped before parsing', async () => {
  const { timers, channel, pens } = setup();
  channel.deliver('garbage'); // counts although it is dropped later
  for (let i = 2; i <= 240; i += 1) channel.deliver(stroke(i));
  channel.deliver(stroke(241));
  await timers.advance(120);
  assert.equal(pens.length, 239);
  assert.equal(pens.at(-1).payload.id, 's240');
  await timers.advance(1000);
  channel.deliver(stroke(242));
  await settle();
  assert.equal(pens.at(-1).payload.id, 's242');
});

test('teardown after annotations hides the overlay; without annotations it does not', async () => {
  const used = setup();
  used.channel.deliver(stroke(1));
  await used.timers.advance(120);
  used.relay.detach();
  await settle();
  assert.deepEqual(used.invoke.names(), ['show_overlay', 'hide_overlay']);
  assert.equal(used.channel.closed, true);
  assert.equal(used.relay.overlayOpen, false);
  assert.equal(used.relay.channel, null);

  const unused = setup();
  unused.relay.detach();
  await settle();
  assert.deepEqual(unused.invoke.names(), []);
  assert.equal(unused.channel.closed, true);
});

test('teardown lifts the backoff, and the next link opens the overlay anew', async () => {
  let fail = true;
  const { timers, invoke, relay, pens } = setup({
    answers: {
      show_overlay: () => {
        if (fail) throw 'x';
      },
    },
  });
  relay.receive(stroke(1));
  await settle();
  assert.ok(relay.backoffUntil > timers.now());
  relay.detach();
  assert.equal(relay.backoffUntil, 0);
  fail = false;
  const next = new FakeDataChannel('tools');
  relay.attach(next);
  next.deliver(stroke(2));
  await timers.advance(120);
  assert.deepEqual(invoke.names(), ['show_overlay', 'show_overlay']);
  assert.deepEqual(pens.map((p) => p.payload.id), ['s2']);
});

test('teardown while the overlay is opening: nothing is drawn and the overlay does not stay up', async () => {
  let release;
  const { timers, invoke, relay, channel, pens } = setup({
    answers: { show_overlay: () => new Promise((resolve) => (release = resolve)) },
  });
  channel.deliver(stroke(1));
  channel.deliver(stroke(2));
  await settle();
  relay.detach();
  release(null);
  await timers.advance(500);
  assert.deepEqual(pens, []);
  assert.deepEqual(invoke.names(), ['show_overlay', 'hide_overlay']);
  assert.equal(relay.overlayOpen, false);
});

test('teardown during the 120 ms wait hides the overlay and drops the waiting messages', async () => {
  const { timers, invoke, relay, channel, pens } = setup();
  channel.deliver(stroke(1));
  await timers.advance(60);
  relay.detach();
  await timers.advance(500);
  assert.deepEqual(pens, []);
  assert.deepEqual(invoke.names(), ['show_overlay', 'hide_overlay']);
  channel.deliver(stroke(2)); // the closed link's channel is no longer heard
  await timers.advance(500);
  assert.deepEqual(invoke.names(), ['show_overlay', 'hide_overlay']);
});
