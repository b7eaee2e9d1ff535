import { test } from 'node:test';
import assert from 'node:assert/strict';

import { BUFFER_BOUND, BUFFERED_LIMIT, KEYFRAME_CEILING, createInputRelay, startFrameRelay } from '../../ui/relays.js';
import { createFakeChannel, createFakeInvoke, createFakeTimers, FakeDataChannel, flush } from './support/fakes.js';

function frameSetup() {
  const invoke = createFakeInvoke();
  const Channel = createFakeChannel();
  const dataChannel = new FakeDataChannel('frames');
  dataChannel.open();
  const relay = startFrameRelay({ dataChannel, invoke, Channel });
  const acks = () => invoke.callsOf('frame_ack').map((c) => c.args.congested);
  return { invoke, Channel, dataChannel, relay, acks, channel: Channel.last };
}

test('frame relay: a new channel goes to attach_frame_channel and the low-water mark is 64 KiB', () => {
  const t = frameSetup();
  assert.equal(BUFFERED_LIMIT, 65536);
  assert.equal(t.dataChannel.bufferedAmountLowThreshold, 65536);
  assert.equal(t.Channel.instances.length, 1);
  assert.equal(t.relay.channel, t.channel);
  assert.deepEqual(t.invoke.calls, [{ command: 'attach_frame_channel', args: { channel: t.channel } }]);
});

test('frame relay: each frame is forwarded unchanged and acknowledged at once up to 64 KiB buffered', () => {
  const t = frameSetup();
  const frames = [new ArrayBuffer(10), new ArrayBuffer(98304), new ArrayBuffer(1)];
  const buffered = [0, 65536, 12];
  frames.forEach((frame, i) => {
    t.dataChannel.bufferAfterSend = buffered[i];
    t.channel.deliver(frame);
  });
  assert.equal(t.dataChannel.sent.length, 3);
  frames.forEach((frame, i) => assert.equal(t.dataChannel.sent[i], frame, 'same object, not copied'));
  assert.deepEqual(t.acks(), [false, false, false]);
  assert.equal(t.relay.pendingAcks, 0);
});

test('frame relay: three sends leaving 70000 bytes buffered are acknowledged congested when it drains', () => {
  const t = frameSetup();
  t.dataChannel.bufferAfterSend = 70000;
  for (let i = 0; i < 3; i += 1) {
    t.channel.deliver(new ArrayBuffer(70000));
    assert.equal(t.relay.pendingAcks, i + 1);
  }
  assert.deepEqual(t.acks(), []);
  t.dataChannel.drain(65536);
  assert.deepEqual(t.acks(), [true, true, true]);
  assert.equal(t.relay.pendingAcks, 0);
  // A later low-water event acknowledges nothing more.
  t.dataChannel.bufferedAmount = 70000;
  t.dataChannel.drain(0);
  assert.deepEqual(t.acks(), [true, true, true]);
  // Below the limit again: at once.
  t.dataChannel.bufferAfterSend = 100;
  t.channel.deliver(new ArrayBuffer(100));
  assert.deepEqual(t.acks(), [true, true, true, false]);
});

test('frame relay: a failing send is still acknowledged and repaired; a channel that is not open drops frames unacknowledged', () => {
  const t = frameSetup();
  t.dataChannel.failSend = true;
  t.channel.deliver(new ArrayBuffer(4));
  assert.deepEqual(t.acks(), [false]);
  assert.equal(t.invoke.callsOf('request_keyframe').length, 1, 'the channel can take data: at once');
  t.dataChannel.failSend = false;
  for (const state of ['closing', 'closed']) {
    t.dataChannel.readyState = state;
    t.channel.deliver(new ArrayBuffer(4));
  }
  assert.deepEqual(t.acks(), [false]);
  assert.equal(t.dataChannel.sent.length, 0);
  assert.equal(t.invoke.callsOf('request_keyframe').length, 1);
});

test('frame relay: command failures are ignored', async () => {
  const invoke = createFakeInvoke();
  invoke.fail('attach_frame_channel', '채널을 열지 못했습니다');
  invoke.fail('frame_ack', 'gone');
  const Channel = createFakeChannel();
  const dataChannel = new FakeDataChannel('frames');
  dataChannel.open();
  startFrameRelay({ dataChannel, invoke, Channel });
  Channel.last.deliver(new ArrayBuffer(1));
  await flush(); // an unhandled rejection would fail the run
  assert.deepEqual(invoke.names(), ['attach_frame_channel', 'frame_ack']);
});

test('frame relay: once stopped, nothing is forwarded or acknowledged', () => {
  const t = frameSetup();
  t.dataChannel.bufferAfterSend = 70000;
  t.channel.deliver(new ArrayBuffer(1));
  t.relay.stop();
  assert.equal(t.channel.onmessage, null);
  t.dataChannel.drain(0);
  t.channel.deliver(new ArrayBuffer(1));
  assert.deepEqual(t.acks(), []);
  assert.equal(t.dataChannel.sent.length, 1);
});

function inputSetup() {
  const invoke = createFakeInvoke();
  const timers = createFakeTimers(0);
  let failure = null;
  const permissions = [];
  const relay = createInputRelay({
    invoke,
    setTimeout: timers.setTimeout,
    clearTimeout: timers.clearTimeout,
    getFailureText: () => failure,
    setFailureText: (text) => {
      failure = text;
    },
    onPermissions: (p) => permissions.push(p),
  });
  const injected = [];
  invoke.respond('inject_input', (args) => {
    injected.push({ at: timers.now(), event: args.event });
    return null;
  });
  return {
    invoke,
    timers,
    relay,
    injected,
    permissions,
    failure: () => failure,
    dismiss: () => {
      failure = null;
    },
  };
}

const move = (x) => ({ type: 'mouse_move', x, y: 0.5 });

test('input relay: three moves within 8 ms give one injection of the newest, 8 ms after the first', async () => {
  const t = inputSetup();
  t.relay.relay(move(0.1));
  await t.timers.advance(3);
  t.relay.relay(move(0.2));
  await t.timers.advance(3);
  t.relay.relay(move(0.3));
  await t.timers.advance(1);
  assert.deepEqual(t.injected, []);
  await t.timers.advance(1);
  assert.deepEqual(t.injected, [{ at: 8, event: move(0.3) }]);
  await t.timers.advance(50);
  assert.equal(t.injected.length, 1);
});

test('input relay: a steady stream of moves reaches inject_input once per 8 ms', async () => {
  const t = inputSetup();
  for (let ms = 0; ms < 40; ms += 1) {
    t.relay.relay(move(ms / 100));
    await t.timers.advance(1);
  }
  await t.timers.advance(20);
  assert.deepEqual(
    t.injected.map((i) => [i.at, i.event.x]),
    [
      [8, 0.07],
      [16, 0.15],
      [24, 0.23],
      [32, 0.31],
      [40, 0.39],
    ],
  );
});

test('input relay: another event flushes the held move first, with no later timer call', async () => {
  const t = inputSetup();
  t.relay.relay(move(0.4));
  await t.timers.advance(2);
  const down = { type: 'mouse_down', button: 'left', x: 0.4, y: 0.5 };
  t.relay.relay(down);
  await flush();
  assert.deepEqual(t.injected, [
    { at: 2, event: move(0.4) },
    { at: 2, event: down },
  ]);
  assert.equal(t.timers.pending().length, 0);
  await t.timers.advance(20);
  assert.equal(t.injected.length, 2);

  // Without a held move only the event goes out; a move after it starts a new timer.
  const up = { type: 'mouse_up', button: 'left', x: 0.4, y: 0.5 };
  t.relay.relay(up);
  t.relay.relay(move(0.6));
  await t.timers.advance(8);
  assert.deepEqual(t.injected.slice(2).map((i) => [i.at, i.event.type]), [
    [22, 'mouse_up'],
    [30, 'mouse_move'],
  ]);
});

test('input relay: events are passed unchanged, also without a type', async () => {
  const t = inputSetup();
  const events = [
    { x: 1, y: 2 },
    { type: 'scroll', x: 0, y: 0 },
    { type: 'key_down', key: 'a', code: 'KeyA', ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, repeat: true },
  ];
  for (const event of events) t.relay.relay(event);
  await flush();
  assert.equal(t.injected.length, 3);
  events.forEach((event, i) => assert.equal(t.injected[i].event, event));
});

test('input relay: cancel drops the pending move and its timer', async () => {
  const t = inputSetup();
  t.relay.relay(move(0.1));
  t.relay.cancel();
  assert.equal(t.timers.pending().length, 0);
  await t.timers.advance(20);
  t.relay.relay({ type: 'text', text: 'a' });
  await flush();
  assert.deepEqual(t.injected.map((i) => i.event.type), ['text']);
});

test('input failure: the first text stays until closed; each failure refreshes the permissions', async () => {
  const t = inputSetup();
  t.invoke.respond('get_permissions', () => ({ screen: true, input: false, applicable: true }));
  const failures = ['inject_input: 인자 event 오류: missing field `button`', new Error('손쉬운 사용 권한이 없습니다.'), '세 번째'];

  t.invoke.fail('inject_input', failures[0]);
  t.relay.relay({ type: 'mouse_down', x: 0.5, y: 0.5 });
  await flush();
  assert.equal(t.failure(), failures[0]);
  assert.equal(t.permissions.length, 1);

  t.invoke.fail('inject_input', failures[1]);
  t.relay.relay(move(0.1));
  await t.timers.advance(8);
  assert.equal(t.failure(), failures[0], 'kept while the panel is open');
  assert.equal(t.permissions.length, 2);

  t.dismiss();
  t.relay.relay({ type: 'text', text: 'x' });
  await flush();
  assert.equal(t.failure(), '손쉬운 사용 권한이 없습니다.', 'an error object shows its message');

  t.dismiss();
  t.invoke.fail('get_permissions', 'no');
  t.invoke.fail('inject_input', failures[2]);
  t.relay.relay({ type: 'text', text: 'y' });
  await flush();
  assert.equal(t.failure(), '세 번째');
  assert.equal(t.permissions.length, 3, 'a failed refresh changes nothing');
  assert.deepEqual(t.permissions[0], { screen: true, input: false, applicable: true });
});

test('frame relay: with receipts, what the supporter has not received counts, not just the send buffer', () => {
  const t = frameSetup();
  // The send buffer looks empty throughout: the transport holds the queue.
  t.dataChannel.bufferAfterSend = 0;
  t.channel.deliver(new ArrayBuffer(100));
  t.dataChannel.receive(JSON.stringify({ received: 1 }));
  assert.equal(t.relay.waitingBytes, 0);
  for (let i = 0; i < 3; i += 1) t.channel.deliver(new ArrayBuffer(30000));
  assert.deepEqual(t.acks(), [false, false, false], '30000 and 60000 waiting: at once');
  assert.equal(t.relay.pendingAcks, 1, '90000 waiting: held');
  // The buffer's low-water event no longer decides.
  t.dataChannel.bufferedAmount = 70000;
  t.dataChannel.drain(0);
  assert.equal(t.relay.pendingAcks, 1);
  t.dataChannel.receive(JSON.stringify({ received: 2 }));
  assert.equal(t.relay.waitingBytes, 60000);
  assert.deepEqual(t.acks(), [false, false, false, true]);
  assert.equal(t.relay.pendingAcks, 0);
  t.dataChannel.receive(JSON.stringify({ received: 4 }));
  assert.equal(t.relay.waitingBytes, 0);
  t.channel.deliver(new ArrayBuffer(10));
  assert.deepEqual(t.acks(), [false, false, false, true, false]);
});

test('frame relay: receipts that cannot be true are ignored', () => {
  for (const receipt of [
    JSON.stringify({ received: 3 }), // more than was sent
    JSON.stringify({ received: 0 }),
    JSON.stringify({ received: -1 }),
    JSON.stringify({ received: 1.5 }),
    JSON.stringify({ received: '1' }),
    JSON.stringify({ count: 1 }),
    'null',
    '{"received": 1',
    `{"received": 1, "pad": "${'x'.repeat(200)}"}`,
    new ArrayBuffer(8),
  ]) {
    const t = frameSetup();
    t.dataChannel.bufferAfterSend = 70000;
    t.channel.deliver(new ArrayBuffer(70000));
    t.channel.deliver(new ArrayBuffer(10));
    t.dataChannel.receive(receipt);
    assert.equal(t.relay.waitingBytes, 70000, String(receipt).slice(0, 40));
    assert.deepEqual(t.acks(), [], String(receipt).slice(0, 40));
    // The buffer rule still holds.
    t.dataChannel.drain(100);
    assert.deepEqual(t.acks(), [true, true], String(receipt).slice(0, 40));
  }
});

test('frame relay: an older receipt than one already seen changes nothing', () => {
  const t = frameSetup();
  t.dataChannel.bufferAfterSend = 0;
  for (let i = 0; i < 4; i += 1) t.channel.deliver(new ArrayBuffer(40000));
  t.dataChannel.receive(JSON.stringify({ received: 3 }));
  assert.equal(t.relay.waitingBytes, 40000);
  t.dataChannel.receive(JSON.stringify({ received: 2 }));
  assert.equal(t.relay.waitingBytes, 40000);
});

// A frame message of `bytes` bytes with its keyframe flag.
function message(bytes, key = false) {
  const data = new ArrayBuffer(bytes);
  new Uint8Array(data)[3] = key ? 1 : 0;
  return data;
}

// A "frames" channel whose buffer fills with what is sent and drains on demand.
function fillingSetup() {
  const t = frameSetup();
  const dc = t.dataChannel;
  dc.send = (data) => {
    if (dc.readyState !== 'open') throw new Error('InvalidStateError');
    if (dc.bufferedAmount + data.byteLength > 16 * 1024 * 1024) throw new Error('OperationError: send queue is full');
    dc.sent.push(data);
    dc.bufferedAmount += data.byteLength;
    t.peak = Math.max(t.peak, dc.bufferedAmount);
  };
  t.peak = 0;
  t.keyframes = () => t.invoke.callsOf('request_keyframe').length;
  // The order of the relay's commands after attach_frame_channel.
  t.commands = () => t.invoke.calls.slice(1).map((c) => (c.command === 'frame_ack' ? `ack${c.args.congested ? '!' : ''}` : c.command));
  return t;
}

test('frame relay: on a link slower than the stream the buffer stays under its bound; what was held back is repaired once it drains', () => {
  const t = fillingSetup();
  const size = 90 * 1024;
  // The stream sends one frame per 600 ms whatever happens: 200 of them, far
  // more than the bound.
  for (let i = 0; i < 200; i += 1) t.channel.deliver(message(size));
  assert.ok(t.peak <= BUFFER_BOUND, `peak ${t.peak}`);
  const held = 200 - t.dataChannel.sent.length;
  assert.equal(t.dataChannel.sent.length, Math.floor(BUFFER_BOUND / size));
  assert.ok(held > 0);
  // Every message is still acknowledged once, late and congested.
  assert.equal(t.relay.pendingAcks, 200);
  assert.equal(t.keyframes(), 0, 'not while the channel is full');

  t.dataChannel.drain(BUFFERED_LIMIT + 1);
  assert.equal(t.keyframes(), 0);
  t.dataChannel.drain(BUFFERED_LIMIT);
  assert.deepEqual(t.commands(), [...Array(200).fill('ack!'), 'request_keyframe']);
  // The key frame goes out; a later drain asks for nothing more.
  t.channel.deliver(message(300000, true));
  assert.equal(t.dataChannel.sent.length, 200 - held + 1);
  t.dataChannel.bufferedAmount = 100000;
  t.dataChannel.drain(0);
  assert.equal(t.keyframes(), 1);
});

test('frame relay: with receipts the bound counts what the supporter has not received', () => {
  const t = fillingSetup();
  // The transport takes everything at once: the send buffer stays empty.
  t.dataChannel.send = (data) => t.dataChannel.sent.push(data);
  t.channel.deliver(message(1000));
  t.dataChannel.receive(JSON.stringify({ received: 1 }));
  for (let i = 0; i < 40; i += 1) t.channel.deliver(message(64 * 1024));
  assert.equal(t.dataChannel.sent.length, 1 + BUFFER_BOUND / (64 * 1024));
  assert.equal(t.relay.waitingBytes, BUFFER_BOUND);
  // Receipts up to all but 64 KiB: the acknowledgements, then one key frame.
  t.dataChannel.receive(JSON.stringify({ received: t.dataChannel.sent.length - 1 }));
  assert.equal(t.keyframes(), 1);
  assert.equal(t.relay.pendingAcks, 0);
  assert.equal(t.commands().at(-1), 'request_keyframe');
});

test('frame relay: a send that throws is repaired once the channel can take data again', () => {
  const t = fillingSetup();
  t.dataChannel.bufferedAmount = 300000;
  const send = t.dataChannel.send;
  t.dataChannel.send = () => {
    throw new Error('OperationError');
  };
  t.channel.deliver(message(10));
  t.channel.deliver(message(10));
  assert.equal(t.keyframes(), 0, 'not while 300000 bytes wait');
  t.dataChannel.send = send;
  t.dataChannel.drain(0);
  assert.deepEqual(t.commands(), ['ack!', 'ack!', 'request_keyframe'], 'one key frame for both');
  // A channel that closed cannot be repaired: nothing is asked.
  t.dataChannel.send = () => {
    throw new Error('OperationError');
  };
  t.dataChannel.bufferedAmount = 300000;
  t.channel.deliver(message(10));
  t.dataChannel.readyState = 'closing';
  t.dataChannel.drain(0);
  assert.equal(t.keyframes(), 1);
});

test('frame relay: a key frame begun on a drained channel goes whole past the bound, never past the ceiling', () => {
  const size = 96 * 1024;
  const count = Math.ceil((BUFFER_BOUND * 1.5) / size);
  // Begun drained: all of it, and the delta frame after it obeys the bound.
  const t = fillingSetup();
  for (let i = 0; i < count; i += 1) t.channel.deliver(message(size, true));
  assert.equal(t.dataChannel.sent.length, count);
  assert.ok(t.peak > BUFFER_BOUND && t.peak <= KEYFRAME_CEILING);
  t.channel.deliver(message(size));
  assert.equal(t.dataChannel.sent.length, count, 'the delta is held back');
  t.channel.deliver(message(size, true));
  assert.equal(t.dataChannel.sent.length, count, 'a key frame begun on a full channel is held back too');
  // An endless key frame stops at the ceiling.
  const u = fillingSetup();
  for (let i = 0; i < 200; i += 1) u.channel.deliver(message(size, true));
  assert.ok(u.peak <= KEYFRAME_CEILING, `peak ${u.peak}`);
  assert.equal(u.dataChannel.sent.length, Math.floor(KEYFRAME_CEILING / size));
});

test('frame relay: a stopped relay asks for no key frame', () => {
  const t = fillingSetup();
  for (let i = 0; i < 40; i += 1) t.channel.deliver(message(90 * 1024));
  t.relay.stop();
  t.dataChannel.drain(0);
  assert.equal(t.keyframes(), 0);
});

test('frame relay: while a key frame is owed, changes that would fit are held back too', () => {
  const t = fillingSetup();
  for (let i = 0; i < 30; i += 1) t.channel.deliver(message(90 * 1024));
  const sent = t.dataChannel.sent.length;
  assert.ok(sent < 30);
  // Small changes (a clock ticking) would fit under the bound, but the key
  // frame repaints them: sending them only delays it on a thin link.
  for (let i = 0; i < 5; i += 1) t.channel.deliver(message(1500));
  assert.equal(t.dataChannel.sent.length, sent);
  t.dataChannel.drain(0);
  assert.equal(t.keyframes(), 1);
  // Once asked for, changes go again, and the key frame after them.
  t.channel.deliver(message(1500));
  t.channel.deliver(message(40000, true));
  assert.equal(t.dataChannel.sent.length, sent + 2);
  assert.equal(t.relay.pendingAcks, 0);
});

test('frame relay: the key frame asked for goes whole, even when receipts lag behind the send buffer', () => {
  const t = fillingSetup();
  t.channel.deliver(message(1000));
  t.dataChannel.receive(JSON.stringify({ received: 1 }));
  for (let i = 0; i < 30; i += 1) t.channel.deliver(message(90 * 1024));
  // Receipts say everything arrived: the key frame is asked for.
  const sent = t.dataChannel.sent.length;
  t.dataChannel.receive(JSON.stringify({ received: sent }));
  assert.equal(t.keyframes(), 1);
  // The send buffer still reports most of the bound (it lags the
  // receipts): the answer goes whole all the same, past the bound but not
  // the ceiling.
  t.dataChannel.bufferedAmount = BUFFER_BOUND - 100000;
  const parts = Math.ceil(BUFFER_BOUND / (96 * 1024));
  for (let i = 0; i < parts; i += 1) t.channel.deliver(message(96 * 1024, true));
  assert.equal(t.dataChannel.sent.length, sent + parts);
  assert.ok(t.peak > BUFFER_BOUND && t.peak <= KEYFRAME_CEILING);
  // On the channel it filled, the next change and key frame wait again.
  t.channel.deliver(message(1500));
  t.channel.deliver(message(96 * 1024, true));
  assert.equal(t.dataChannel.sent.length, sent + parts);
});
