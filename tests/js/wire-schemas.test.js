// The messages the agent's pages and the supporter's viewer speak, built by
// one end and taken by the other: signal payloads across the signaling
// server, input events on "input", receipts on "frames". Both ends use the
// shapes of ui/common; these tests hold each end to what the other builds.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

import { INPUT_TYPES, isInputEvent, keyEvent, mouseMove } from '../../ui/common/input-event.js';
import { encodeReceipt, readReceipt } from '../../ui/common/receipt.js';
import { isSignalPayload } from '../../ui/common/signal-payload.js';
import { createPeerLink } from '../../ui/peer-link.js';
import { createInputRelay } from '../../ui/relays.js';
import { createInputCapture } from '../../tools/viewer/input-capture.js';
import { receiveFrames } from '../../tools/viewer/receipts.js';
import { createViewerSession } from '../../tools/viewer/session.js';
import { createFakeRTC, createFakeTimers, FakeDataChannel, flush } from './support/fakes.js';
import { FakeElement, fakePeerClass, fakeWebSocketClass } from './viewer-support.js';

// Shared with the native reading's test (tests/native/input_events_fixture_test.cpp).
const INPUT_EVENTS = JSON.parse(readFileSync(new URL('../fixtures/input-events.json', import.meta.url), 'utf8'));

const host = (n) => `candidate:${n} 1 udp 1 127.0.0.1 ${6000 + n} typ host`;

test('signal payloads: the agent offers, the viewer answers, candidates cross both ways and are added', async () => {
  const RTC = createFakeRTC();
  const timers = createFakeTimers();
  const toViewer = [];
  const link = createPeerLink({
    RTCPeerConnection: RTC,
    setTimeout: timers.setTimeout,
    clearTimeout: timers.clearTimeout,
    iceServers: () => [],
    sendSignal: (payload) => toViewer.push(payload),
    setStatus: () => {},
    onInputEvent: () => {},
    onChatChannel: () => {},
    onToolsChannel: () => {},
    onFramesOpen: () => {},
  });
  await link.ensure();
  const agentPc = RTC.last;
  agentPc.emitCandidate({ candidate: host(1), sdpMid: '0', sdpMLineIndex: 0 });
  // A browser may leave the media tag out; the payload carries null then.
  agentPc.emitCandidate({ candidate: host(2) });

  const { FakeWebSocket, sockets } = fakeWebSocketClass();
  const { FakePeer, peers } = fakePeerClass();
  const viewer = createViewerSession({
    WebSocket: FakeWebSocket,
    RTCPeerConnection: FakePeer,
    url: 'ws://127.0.0.1:43128/ws',
    onState: () => {},
    onChannel: () => {},
  });
  viewer.join('12345678');
  const ws = sockets[0];
  ws.open();
  ws.deliver({ type: 'joined', iceServers: [] });
  ws.deliver({ type: 'approve' });

  assert.deepEqual(
    toViewer.map((p) => p.kind),
    ['offer', 'ice', 'ice'],
  );
  for (const payload of toViewer) {
    assert.ok(isSignalPayload(payload), JSON.stringify(payload));
    // The server passes payloads through as JSON.
    ws.deliver({ type: 'signal', payload: JSON.parse(JSON.stringify(payload)) });
  }
  await viewer.idle();
  const viewerPc = peers[0];
  assert.equal(viewerPc.remoteDescription.sdp, 'offer-1');
  assert.deepEqual(
    viewerPc.added.map((c) => c.candidate),
    [host(1), host(2)],
  );
  assert.deepEqual(viewerPc.added[1], { candidate: host(2), sdpMid: null, sdpMLineIndex: null });

  viewerPc.onicecandidate({ candidate: { candidate: host(3), sdpMid: '0', sdpMLineIndex: 0 } });
  const toAgent = ws.sent.filter((m) => m.type === 'signal').map((m) => m.payload);
  assert.deepEqual(
    toAgent.map((p) => p.kind),
    ['answer', 'ice'],
  );
  for (const payload of toAgent) {
    assert.ok(isSignalPayload(payload), JSON.stringify(payload));
    await link.applyRemoteSignal(payload);
  }
  assert.deepEqual(agentPc.remoteDescription, { type: 'answer', sdp: 'answer-to-offer-1' });
  assert.deepEqual(agentPc.added, [{ candidate: host(3), sdpMid: '0', sdpMLineIndex: 0 }]);
  await flush();
});

test('signal payloads: what neither end takes', () => {
  const refused = [
    null,
    'offer',
    { kind: 'offer' },
    { kind: 'answer', sdp: 5 },
    { kind: 'ice', candidate: null },
    { kind: 'ice', candidate: host(1), sdpMid: 0 },
    { kind: 'ice', candidate: host(1), sdpMLineIndex: '0' },
    { kind: 'bye' },
  ];
  for (const payload of refused) assert.equal(isSignalPayload(payload), false, JSON.stringify(payload));
});

test('input events: every event the viewer sends is one the native side reads, and the agent passes it on unchanged', async () => {
  const element = new FakeElement();
  const sent = [];
  const capture = createInputCapture({
    element,
    send: (event) => sent.push(JSON.parse(JSON.stringify(event))),
    rect: () => ({ left: 0, top: 0, width: 200, height: 100 }),
  });
  element.dispatch('pointermove', { clientX: 50, clientY: 25, button: -1 });
  element.dispatch('pointerdown', { clientX: 50, clientY: 25, button: 0, pointerId: 1 });
  element.dispatch('pointerup', { clientX: 60, clientY: 25, button: 0 });
  element.dispatch('pointerdown', { clientX: 60, clientY: 25, button: 2, pointerId: 1 });
  element.dispatch('wheel', { clientX: 60, clientY: 25, deltaX: 0, deltaY: -120 });
  element.dispatch('keydown', { key: 'A', code: 'KeyA', shiftKey: true });
  element.dispatch('keyup', { key: 'A', code: 'KeyA', shiftKey: true });
  element.dispatch('keydown', { key: 'Control', code: 'ControlLeft', ctrlKey: true });
  capture.sendText('안녕 😀');
  capture.releaseAll(); // the right button and the held key

  assert.deepEqual(
    sent.map((e) => e.type),
    [
      'mouse_move',
      'mouse_down',
      'mouse_up',
      'mouse_down',
      'mouse_wheel',
      'key_down',
      'key_up',
      'key_down',
      'text',
      'mouse_up',
      'key_up',
    ],
  );
  for (const event of sent) assert.ok(isInputEvent(event), JSON.stringify(event));
  // The native test decodes these same events.
  assert.deepEqual(sent, INPUT_EVENTS.accepted);

  const timers = createFakeTimers();
  const injected = [];
  const relay = createInputRelay({
    invoke: (command, args) => {
      if (command === 'inject_input') injected.push(args.event);
      return Promise.resolve(null);
    },
    setTimeout: timers.setTimeout,
    clearTimeout: timers.clearTimeout,
    getFailureText: () => null,
    setFailureText: () => {},
    onPermissions: () => {},
  });
  for (const event of sent) relay.relay(event);
  await timers.advance(10);
  assert.deepEqual(injected, sent);
});

test('input events: what the native reading refuses', () => {
  const key = keyEvent(INPUT_TYPES.keyDown, { key: 'a', code: 'KeyA' });
  assert.ok(isInputEvent(key));
  assert.ok(isInputEvent({ ...mouseMove(0.5, 0.5), button: 7, timeStamp: 'x' }), 'other members are ignored');
  assert.ok(isInputEvent(mouseMove(-0.5, 2)), 'positions outside 0..1 are clamped later, not refused');
  const refused = [
    null,
    [],
    { type: 'mouse_move', x: 0.5 },
    { type: 'mouse_move', x: '0.5', y: 0.5 },
    { type: 'mouse_down', x: 0, y: 0 },
    { type: 'mouse_wheel', deltaX: 0, x: 0, y: 0 },
    { ...key, metaKey: undefined },
    { ...key, ctrlKey: 0 },
    { ...key, code: 'K'.repeat(65) },
    { type: 'mouse_up', button: 'x'.repeat(17), x: 0, y: 0 },
    { type: 'text', text: 'a'.repeat(10001) },
    { type: 'Text', text: 'a' },
    { type: 'toString' },
  ];
  for (const event of [...refused, ...INPUT_EVENTS.refused]) {
    assert.equal(isInputEvent(event), false, JSON.stringify(event));
  }
  assert.ok(isInputEvent({ type: 'text', text: '😀'.repeat(10000) }), 'the text limit counts characters, not units');
});

test('receipts: the count the viewer sends is the count the agent reads', () => {
  const channel = new FakeDataChannel('frames');
  channel.readyState = 'open';
  const frames = [];
  receiveFrames(channel, (data) => frames.push(data));
  for (let i = 0; i < 3; i += 1) channel.dispatch('message', { data: new ArrayBuffer(12) });
  assert.equal(frames.length, 3);
  assert.deepEqual(channel.sent.map(readReceipt), [1, 2, 3]);
  assert.equal(readReceipt(encodeReceipt(70000)), 70000);
  for (const other of [new ArrayBuffer(4), '{"received": 1', '{"received":"1"}', '{"received":1.5}', `{"received":1,"p":"${'x'.repeat(100)}"}`]) {
    assert.equal(readReceipt(other), null, String(other).slice(0, 30));
  }
});
