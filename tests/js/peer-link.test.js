import { test } from 'node:test';
import assert from 'node:assert/strict';

import { createPeerLink, PATH_LOST_MS, TEXT, WATCHDOG_MS } from '../../ui/peer-link.js';
import { createFakeRTC, createFakeTimers, flush } from './support/fakes.js';

const ICE = [{ urls: 'stun:127.0.0.1:3478' }];
const cand = (n) => ({ candidate: `candidate:${n} 1 udp 1 127.0.0.1 ${6000 + n} typ host`, sdpMid: '0', sdpMLineIndex: 0 });

function setup({ canSignal = () => true } = {}) {
  const RTC = createFakeRTC();
  const timers = createFakeTimers();
  const signals = [];
  const statuses = [];
  const inputs = [];
  const handed = { chat: [], tools: [], frames: [] };
  const lost = [];
  let servers = ICE;
  const link = createPeerLink({
    RTCPeerConnection: RTC,
    setTimeout: timers.setTimeout,
    clearTimeout: timers.clearTimeout,
    iceServers: () => servers,
    sendSignal: (payload) => signals.push(payload),
    setStatus: (text) => statuses.push(text),
    onInputEvent: (event) => {
      if (event === 'throw') throw new Error('relay failed');
      inputs.push(event);
    },
    onChatChannel: (ch) => handed.chat.push(ch),
    onToolsChannel: (ch) => handed.tools.push(ch),
    onFramesOpen: (ch) => handed.frames.push(ch),
    canSignal,
    onPathLost: () => lost.push(RTC.last),
  });
  return {
    lost,
    RTC,
    timers,
    signals,
    statuses,
    inputs,
    handed,
    link,
    setServers: (s) => {
      servers = s;
    },
    offers: () => signals.filter((s) => s.kind === 'offer'),
  };
}

// The teardown steps of the link, in the controller's order.
function teardown(link) {
  link.cancelWatchdog();
  link.clearRestartFlag();
  for (const label of ['chat', 'tools', 'input', 'frames']) link.closeChannel(label);
  link.closeConnection();
  link.clearRemote();
}

test('creating the link: ICE servers, four channels in order, handlers before the local description, offer', async () => {
  const t = setup();
  let release;
  t.RTC.onCreate = (pc) => {
    release = pc.hold('setLocalDescription');
  };
  const ensured = t.link.ensure();
  const pc = t.RTC.last;
  assert.deepEqual(pc.config, { iceServers: ICE });
  assert.deepEqual(pc.log.slice(0, 5), [
    ['createDataChannel', 'input'],
    ['createDataChannel', 'chat'],
    ['createDataChannel', 'tools'],
    ['createDataChannel', 'frames'],
    ['createOffer', undefined],
  ]);
  assert.deepEqual(t.handed.chat, [pc.channel('chat')]);
  assert.deepEqual(t.handed.tools, [pc.channel('tools')]);
  assert.equal(pc.channel('frames').binaryType, 'arraybuffer');

  // A second ensure during the setup returns the same connection.
  assert.equal(await t.link.ensure(), pc);
  await flush();
  assert.equal(t.RTC.instances.length, 1);

  // Candidates gathered while the local description is being set are not lost.
  pc.emitCandidate(cand(1));
  pc.emitCandidate(null);
  release();
  assert.equal(await ensured, pc);
  assert.deepEqual(t.signals, [
    { kind: 'ice', ...cand(1) },
    { kind: 'offer', sdp: 'offer-1' },
  ]);
  assert.deepEqual(pc.localDescription, { type: 'offer', sdp: 'offer-1' });
});

test('an offer with an empty description is not sent', async () => {
  const t = setup();
  t.RTC.onCreate = (pc) => {
    pc.createOffer = async () => ({ type: 'offer', sdp: '' });
  };
  await t.link.ensure();
  assert.deepEqual(t.signals, []);
});

test('a failure after the connection was made keeps it current without an offer', async () => {
  for (const method of ['createOffer', 'setLocalDescription', 'createDataChannel']) {
    const t = setup();
    t.RTC.onCreate = (pc) => {
      pc.fail[method] = new Error(`${method} failed`);
    };
    await assert.rejects(t.link.ensure(), { message: `${method} failed` });
    const pc = t.RTC.last;
    assert.equal(t.link.connection(), pc);
    assert.equal(await t.link.ensure(), pc, method);
    assert.equal(t.RTC.instances.length, 1);
    assert.deepEqual(t.offers(), []);
  }
  const t = setup();
  t.RTC.failNextConstruct = new Error('no webrtc');
  await assert.rejects(t.link.ensure(), { message: 'no webrtc' });
  assert.equal(t.link.hasConnection(), false);
});

test('remote candidates before the answer are buffered and added in order after it', async () => {
  const t = setup();
  const pc = await t.link.ensure();
  await t.link.applyRemoteSignal({ kind: 'ice', ...cand(1), extra: 'ignored' });
  await t.link.applyRemoteSignal({ kind: 'ice', ...cand(2) });
  await t.link.applyRemoteSignal({ kind: 'ice', ...cand(3) });
  assert.deepEqual(pc.added, []);
  pc.rejectCandidate = (c) => c.candidate === cand(2).candidate;

  await t.link.applyRemoteSignal({ kind: 'answer', sdp: 'answer-1' });
  assert.deepEqual(
    pc.log.filter(([m]) => m === 'setRemoteDescription' || m === 'addIceCandidate'),
    [
      ['setRemoteDescription', { type: 'answer', sdp: 'answer-1' }],
      ['addIceCandidate', cand(1)],
      ['addIceCandidate', cand(2)],
      ['addIceCandidate', cand(3)],
    ],
  );
  assert.deepEqual(pc.added, [cand(1), cand(3)], 'a bad candidate is skipped');

  // After the answer, candidates go straight in; failures are ignored.
  await t.link.applyRemoteSignal({ kind: 'ice', ...cand(4) });
  await t.link.applyRemoteSignal({ kind: 'ice', ...cand(2) });
  assert.deepEqual(pc.added, [cand(1), cand(3), cand(4)]);
});

test('candidates wait for each other while being added', async () => {
  const t = setup();
  const pc = await t.link.ensure();
  await t.link.applyRemoteSignal({ kind: 'ice', ...cand(1) });
  await t.link.applyRemoteSignal({ kind: 'ice', ...cand(2) });
  const release = pc.hold('addIceCandidate');
  const applying = t.link.applyRemoteSignal({ kind: 'answer', sdp: 'a' });
  await flush();
  assert.equal(pc.log.filter(([m]) => m === 'addIceCandidate').length, 1);
  release();
  await applying;
  assert.deepEqual(pc.added, [cand(1), cand(2)]);
});

test('a failing answer rejects and leaves candidates buffered', async () => {
  const t = setup();
  const pc = await t.link.ensure();
  await t.link.applyRemoteSignal({ kind: 'ice', ...cand(1) });
  pc.fail.setRemoteDescription = new Error('bad sdp');
  await assert.rejects(t.link.applyRemoteSignal({ kind: 'answer', sdp: 'x' }), { message: 'bad sdp' });
  await t.link.applyRemoteSignal({ kind: 'ice', ...cand(2) });
  assert.deepEqual(pc.added, []);
  delete pc.fail.setRemoteDescription;
  await t.link.applyRemoteSignal({ kind: 'answer', sdp: 'y' });
  assert.deepEqual(pc.added, [cand(1), cand(2)]);
});

test('payloads of other kinds, and non-objects, do nothing', async () => {
  const t = setup();
  const pc = await t.link.ensure();
  const before = pc.log.length;
  for (const payload of [{ kind: 'offer', sdp: 'x' }, { kind: 'bye' }, {}, null, 'ice', 7, []]) {
    await t.link.applyRemoteSignal(payload);
  }
  assert.equal(pc.log.length, before);
});

test('teardown empties the buffer and clears the answer flag for the next link', async () => {
  const t = setup();
  const first = await t.link.ensure();
  await t.link.applyRemoteSignal({ kind: 'ice', ...cand(1) });
  teardown(t.link);
  assert.ok(first.closed);
  assert.ok(first.channels.every((c) => c.closeCalls === 1));
  const second = await t.link.ensure();
  await t.link.applyRemoteSignal({ kind: 'ice', ...cand(2) });
  assert.deepEqual(second.added, [], 'answer flag cleared: buffered again');
  await t.link.applyRemoteSignal({ kind: 'answer', sdp: 'a' });
  assert.deepEqual(second.added, [cand(2)], 'the old link\'s candidate is gone');
});

test('an answer still being applied at teardown does not mark the next link answered', async () => {
  const t = setup();
  const first = await t.link.ensure();
  const release = first.hold('setRemoteDescription');
  const applying = t.link.applyRemoteSignal({ kind: 'answer', sdp: 'a' });
  teardown(t.link);
  const second = await t.link.ensure();
  release();
  await applying;
  await t.link.applyRemoteSignal({ kind: 'ice', ...cand(1) });
  assert.deepEqual(second.added, []);
});

test('a new link uses the ICE servers of that moment', async () => {
  const t = setup();
  await t.link.ensure();
  teardown(t.link);
  t.setServers([{ urls: 'stun:127.0.0.9' }]);
  const pc = await t.link.ensure();
  assert.deepEqual(pc.config, { iceServers: [{ urls: 'stun:127.0.0.9' }] });
});

test('"input" messages: JSON text is relayed; binary, malformed and throwing ones are dropped', async () => {
  const t = setup();
  const pc = await t.link.ensure();
  const input = pc.channel('input');
  input.receive('{"type":"mouse_move","x":0.25,"y":0.5}');
  input.receive(new TextEncoder().encode('{"type":"text","text":"x"}').buffer);
  input.receive('{"type":');
  input.receive('"throw"');
  input.receive('{"x":1}');
  assert.deepEqual(t.inputs, [{ type: 'mouse_move', x: 0.25, y: 0.5 }, { x: 1 }]);
});

test('watchdog: at 15000 ms a stalled link is restarted, unless "frames" opened or ICE connected', async () => {
  const cases = [
    { name: 'checking', ice: 'checking', restart: true },
    { name: 'disconnected', ice: 'disconnected', restart: true },
    { name: 'connected', ice: 'connected', restart: false },
    { name: 'completed', ice: 'completed', restart: false },
    { name: 'frames opened', ice: 'checking', framesOpen: true, restart: false },
    { name: 'frames opened then closed', ice: 'checking', framesOpen: true, framesClosed: true, restart: false },
    { name: 'frames open before arming', ice: 'checking', framesOpenFirst: true, restart: false },
  ];
  for (const c of cases) {
    const t = setup();
    const pc = await t.link.ensure();
    if (c.framesOpenFirst) pc.channel('frames').open();
    t.link.armWatchdog();
    pc.setIceConnectionState(c.ice);
    if (c.framesOpen) {
      pc.channel('frames').open();
      assert.equal(t.timers.pending().length, 0, `${c.name}: "frames" cancels the watchdog`);
      assert.deepEqual(t.handed.frames, [pc.channel('frames')]);
    }
    if (c.framesClosed) pc.channel('frames').readyState = 'closed';
    await t.timers.advance(WATCHDOG_MS - 1);
    assert.equal(pc.offers, 1, c.name);
    await t.timers.advance(1);
    await flush();
    if (c.restart) {
      assert.deepEqual(pc.log.filter(([m]) => m === 'createOffer').at(-1), ['createOffer', { iceRestart: true }], c.name);
      assert.deepEqual(t.offers(), [
        { kind: 'offer', sdp: 'offer-1' },
        { kind: 'offer', sdp: 'offer-2-restart' },
      ]);
      assert.deepEqual(t.statuses, [TEXT.restarting]);
      assert.equal(TEXT.restarting, '연결이 지연되고 있어 경로를 다시 찾는 중입니다…');
    } else {
      assert.equal(pc.offers, 1, c.name);
      assert.deepEqual(t.statuses, [], c.name);
    }
    // Not re-armed.
    await t.timers.advance(WATCHDOG_MS * 3);
    assert.equal(pc.offers, c.restart ? 2 : 1, c.name);
  }
});

test('re-arming the watchdog replaces the running timer', async () => {
  const t = setup();
  await t.link.ensure();
  t.link.armWatchdog();
  await t.timers.advance(10000);
  t.link.armWatchdog();
  assert.equal(t.timers.pending().length, 1);
  await t.timers.advance(10000);
  assert.equal(t.RTC.last.offers, 1);
  await t.timers.advance(5000);
  assert.equal(t.RTC.last.offers, 2);
});

test('exactly one ICE restart per link on repeated failure, whichever trigger comes first', async () => {
  const t = setup();
  const pc = await t.link.ensure();
  t.link.armWatchdog();
  pc.setConnectionState('failed');
  await flush();
  pc.setConnectionState('connecting');
  pc.setConnectionState('failed');
  await t.timers.advance(WATCHDOG_MS);
  assert.equal(t.offers().filter((o) => o.sdp.endsWith('-restart')).length, 1);
  assert.deepEqual(t.statuses, [TEXT.restarting], 'a second failure writes nothing');
  assert.deepEqual(t.lost, [pc], 'a failure after the restart: the path is gone');
  pc.setConnectionState('disconnected');
  await flush();
  assert.equal(pc.offers, 2);

  // The flag belongs to the link: after teardown a new link may restart once.
  teardown(t.link);
  const next = await t.link.ensure();
  next.setConnectionState('failed');
  next.setConnectionState('failed');
  await flush();
  assert.deepEqual(t.offers().map((o) => o.sdp), ['offer-1', 'offer-2-restart', 'offer-1', 'offer-2-restart']);
});

test('a restart that fails writes the failure text and gives the link up', async () => {
  for (const method of ['createOffer', 'setLocalDescription']) {
    const t = setup();
    const pc = await t.link.ensure();
    pc.fail[method] = new Error('nope');
    pc.setConnectionState('failed');
    await flush();
    assert.deepEqual(t.statuses, [TEXT.restarting, '연결에 실패했습니다. 즉시 종료 후 다시 시도해 주세요.'], method);
    assert.deepEqual(t.offers(), [{ kind: 'offer', sdp: 'offer-1' }]);
    assert.deepEqual(t.lost, [pc], `${method}: nothing else can bring the path back`);
    // The path timer armed by "failed" is gone with it: no second loss.
    await t.timers.advance(PATH_LOST_MS);
    assert.deepEqual(t.lost, [pc], method);
  }
});

test('without a connection a restart does nothing; a torn-down connection sends nothing more', async () => {
  const t = setup();
  await t.link.restartIce();
  assert.deepEqual(t.statuses, []);

  const pc = await t.link.ensure();
  const release = pc.hold('setLocalDescription');
  pc.setConnectionState('failed');
  await flush();
  teardown(t.link);
  release();
  await flush();
  pc.emitCandidate(cand(5));
  pc.channel('frames').open();
  assert.deepEqual(t.signals, [{ kind: 'offer', sdp: 'offer-1' }]);
  assert.deepEqual(t.handed.frames, []);
});

test('a lost path ends the link: "disconnected" too long, or "failed" where a restart cannot help', async () => {
  // Steps: a connection state, or a number of milliseconds to let pass.
  // `lostAt` is the step after which the path counts as lost (null: never).
  const cases = [
    { name: 'disconnected for the whole bound', steps: ['connected', 'disconnected', PATH_LOST_MS - 1, 1], lostAt: 3 },
    { name: 'disconnected, then connected again', steps: ['connected', 'disconnected', PATH_LOST_MS - 1, 'connected', PATH_LOST_MS * 2], lostAt: null },
    {
      name: 'a second spell is timed afresh',
      steps: ['connected', 'disconnected', 5000, 'connected', 'disconnected', PATH_LOST_MS - 1, 1],
      lostAt: 6,
    },
    { name: 'failed: one restart, which brings it back', steps: ['failed', PATH_LOST_MS - 1, 'connected', PATH_LOST_MS], lostAt: null, restarts: 1 },
    { name: 'failed: the restart does not bring it back', steps: ['failed', 'connecting', PATH_LOST_MS - 1, 1], lostAt: 3, restarts: 1 },
    { name: 'failed again after the restart', steps: ['failed', 'connecting', 'failed'], lostAt: 2, restarts: 1 },
    // The deadline of the "disconnected" spell stands when "failed" follows.
    { name: 'disconnected, then failed', steps: ['disconnected', 10000, 'failed', PATH_LOST_MS - 10001, 1], lostAt: 4, restarts: 1 },
    { name: 'failed with the signaling socket gone', steps: ['failed'], lostAt: 0, restarts: 0, canSignal: false },
  ];
  for (const c of cases) {
    const t = setup({ canSignal: () => c.canSignal !== false });
    const pc = await t.link.ensure();
    let lostAfter = null;
    for (const [i, step] of c.steps.entries()) {
      if (typeof step === 'number') await t.timers.advance(step);
      else pc.setConnectionState(step);
      await flush();
      if (lostAfter === null && t.lost.length > 0) lostAfter = i;
    }
    assert.equal(lostAfter, c.lostAt, c.name);
    assert.equal(t.lost.length, c.lostAt === null ? 0 : 1, `${c.name}: reported once`);
    assert.equal(t.offers().filter((o) => o.sdp.endsWith('-restart')).length, c.restarts ?? 0, c.name);
  }
});

test('closing the connection cancels a pending path deadline', async () => {
  const t = setup();
  const pc = await t.link.ensure();
  pc.setConnectionState('disconnected');
  teardown(t.link);
  await t.timers.advance(PATH_LOST_MS * 2);
  assert.deepEqual(t.lost, []);
  assert.equal(t.timers.pending().length, 0);
  // A state change of the closed connection no longer counts.
  pc.setConnectionState('failed');
  await flush();
  assert.deepEqual(t.lost, []);
});
