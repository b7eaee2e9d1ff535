import { test } from 'node:test';
import assert from 'node:assert/strict';

import { TEXT, createViewerSession, normalizeCode } from '../../tools/viewer/session.js';
import { FakeDataChannel, flush } from './support/fakes.js';
import { fakePeerClass, fakeWebSocketClass } from './viewer-support.js';

function setup(peerOptions) {
  const { FakeWebSocket, sockets } = fakeWebSocketClass();
  const { FakePeer, peers } = fakePeerClass(peerOptions);
  const states = [];
  const channels = [];
  let teardowns = 0;
  const session = createViewerSession({
    WebSocket: FakeWebSocket,
    RTCPeerConnection: FakePeer,
    url: 'ws://127.0.0.1:43128/ws',
    onState: (state, text) => states.push([state, text]),
    onChannel: (label, ch) => channels.push([label, ch]),
    onTeardown: () => (teardowns += 1),
  });
  return { session, sockets, peers, states, channels, teardowns: () => teardowns };
}

async function approved(code = '1234 5678') {
  const s = setup();
  s.session.join(code);
  const ws = s.sockets[0];
  ws.open();
  ws.deliver({ type: 'joined', code: '12345678', iceServers: [{ urls: 'stun:127.0.0.1:3478' }] });
  ws.deliver({ type: 'approve' });
  return { ...s, ws };
}

test('codes are eight digits, spaces and hyphens allowed', () => {
  assert.equal(normalizeCode('1234 5678'), '12345678');
  assert.equal(normalizeCode(' 1234-5678 '), '12345678');
  for (const bad of ['1234567', '123456789', '1234567a', '', null]) assert.equal(normalizeCode(bad), null);
});

test('joining says hello as a viewer with the code, then waits for approval', () => {
  const { session, sockets, states } = setup();
  assert.equal(session.join('abc'), false);
  assert.deepEqual(states.at(-1), ['idle', TEXT.badCode]);
  assert.equal(sockets.length, 0);

  assert.equal(session.join('1234 5678'), true);
  const ws = sockets[0];
  assert.equal(ws.url, 'ws://127.0.0.1:43128/ws');
  ws.open();
  assert.deepEqual(ws.sent, [{ type: 'hello', role: 'viewer', code: '12345678' }]);
  ws.deliver({ type: 'joined', code: '12345678', iceServers: [] });
  assert.deepEqual(states.at(-1), ['waiting', TEXT.waiting]);
  ws.deliver({ type: 'approve' });
  assert.deepEqual(states.at(-1), ['approved', TEXT.approved]);
});

test('an unknown or busy code ends the attempt with the server text', () => {
  const { session, sockets, states } = setup();
  session.join('00000000');
  sockets[0].open();
  sockets[0].deliver({ type: 'error', message: '접속 코드를 찾을 수 없습니다.' });
  assert.deepEqual(states.at(-1), ['error', '접속 코드를 찾을 수 없습니다.']);
  assert.equal(sockets[0].closed, true);
  assert.equal(session.state, 'error');
});

test('after joining, a server error is shown but the session goes on', () => {
  const { session, sockets, states } = setup();
  session.join('12345678');
  sockets[0].open();
  sockets[0].deliver({ type: 'joined', iceServers: [] });
  sockets[0].deliver({ type: 'error', message: '너무 빠릅니다' });
  assert.deepEqual(states.at(-1), ['waiting', '너무 빠릅니다']);
  assert.equal(sockets[0].closed, false);
});

test('the offer is answered, and remote candidates that came first are added after it', async () => {
  const { ws, peers, session } = await approved();
  ws.deliver({ type: 'signal', payload: { kind: 'ice', candidate: 'c1', sdpMid: '0', sdpMLineIndex: 0 } });
  ws.deliver({ type: 'signal', payload: { kind: 'offer', sdp: 'OFFER' } });
  ws.deliver({ type: 'signal', payload: { kind: 'ice', candidate: 'c2', sdpMid: null, sdpMLineIndex: null } });
  ws.deliver({ type: 'signal', payload: { kind: 'bogus' } });
  await session.idle();
  assert.equal(peers.length, 1);
  const pc = peers[0];
  assert.deepEqual(pc.config, { iceServers: [{ urls: 'stun:127.0.0.1:3478' }] });
  assert.deepEqual(pc.log, ['remote:offer', 'local:answer', 'ice:c1', 'ice:c2']);
  assert.deepEqual(pc.added[1], { candidate: 'c2', sdpMid: null, sdpMLineIndex: null });
  assert.deepEqual(ws.sent.slice(1), [{ type: 'signal', payload: { kind: 'answer', sdp: 'answer-to-OFFER' } }]);

  // A restart offer goes to the same connection.
  ws.deliver({ type: 'signal', payload: { kind: 'offer', sdp: 'RESTART' } });
  await session.idle();
  assert.equal(peers.length, 1);
  assert.deepEqual(ws.sent.at(-1).payload, { kind: 'answer', sdp: 'answer-to-RESTART' });
});

test('local candidates are sent in the ice payload form', async () => {
  const { ws, peers, session } = await approved();
  ws.deliver({ type: 'signal', payload: { kind: 'offer', sdp: 'OFFER' } });
  await session.idle();
  const pc = peers[0];
  pc.onicecandidate({ candidate: { candidate: 'candidate:1 1 udp 1 10.213.0.1 5000 typ host', sdpMid: '0', sdpMLineIndex: 0, usernameFragment: 'u' } });
  pc.onicecandidate({ candidate: null });
  assert.deepEqual(ws.sent.at(-1), {
    type: 'signal',
    payload: { kind: 'ice', candidate: 'candidate:1 1 udp 1 10.213.0.1 5000 typ host', sdpMid: '0', sdpMLineIndex: 0 },
  });
  assert.equal(ws.sent.filter((m) => m.payload?.kind === 'ice').length, 1);
});

test('the four channels are accepted by label; others and duplicates are closed', async () => {
  const { ws, peers, session, channels } = await approved();
  ws.deliver({ type: 'signal', payload: { kind: 'offer', sdp: 'OFFER' } });
  await session.idle();
  const pc = peers[0];
  const made = ['input', 'chat', 'tools', 'frames', 'extra', 'chat'].map((label) => new FakeDataChannel(label));
  for (const ch of made) pc.ondatachannel({ channel: ch });
  assert.deepEqual(channels.map(([label]) => label), ['input', 'chat', 'tools', 'frames']);
  assert.equal(made[3].binaryType, 'arraybuffer');
  assert.deepEqual(made.map((ch) => ch.closeCalls > 0), [false, false, false, false, true, true]);
});

test('connection state drives live; a failed offer reports and the chain goes on', async () => {
  const { ws, peers, session, states } = await approved();
  ws.deliver({ type: 'signal', payload: { kind: 'offer', sdp: 'OFFER' } });
  await session.idle();
  peers[0].connectionState = 'connected';
  peers[0].onconnectionstatechange();
  assert.deepEqual(states.at(-1), ['live', TEXT.live]);

  const failing = setup({ failRemote: true });
  failing.session.join('12345678');
  failing.sockets[0].open();
  failing.sockets[0].deliver({ type: 'joined', iceServers: [] });
  failing.sockets[0].deliver({ type: 'signal', payload: { kind: 'offer', sdp: 'X' } });
  await failing.session.idle();
  assert.equal(failing.states.at(-1)[1], `${TEXT.signalFailed}bad sdp`);
});

test('reject, ended, share_ended, leave and a lost socket each end the session and close the peer', async () => {
  for (const [how, expected] of [
    [(ws) => ws.deliver({ type: 'reject' }), ['ended', TEXT.rejected]],
    [(ws) => ws.deliver({ type: 'ended' }), ['ended', TEXT.ended]],
    [(ws) => ws.deliver({ type: 'share_ended' }), ['ended', '고객 쪽에서 연결이 끊겨 화면 공유가 종료되었습니다. 같은 코드로 다시 접속을 요청할 수 있습니다.']],
    [(ws, session) => session.leave(), ['idle', TEXT.left]],
    [(ws) => ws.onclose({}), ['error', TEXT.socketClosed]],
  ]) {
    const { ws, peers, session, states, teardowns } = await approved();
    ws.deliver({ type: 'signal', payload: { kind: 'offer', sdp: 'OFFER' } });
    await session.idle();
    const leaveSent = () => ws.sent.some((m) => m.type === 'leave');
    how(ws, session);
    assert.deepEqual(states.at(-1), expected);
    assert.equal(peers[0].closed, true);
    assert.equal(ws.closed || expected[1] === TEXT.socketClosed, true);
    assert.equal(teardowns(), 1);
    assert.equal(leaveSent(), expected[1] === TEXT.left);
    // A late message on the old socket changes nothing.
    ws.deliver({ type: 'approve' });
    assert.deepEqual(states.at(-1), expected);
  }
  await flush();
});

test('after share_ended the same code asks again on a fresh socket', async () => {
  const { ws, session, sockets, states } = await approved();
  ws.deliver({ type: 'share_ended' });
  assert.equal(states.at(-1)[0], 'ended');
  assert.equal(session.join('1234 5678'), true);
  const again = sockets.at(-1);
  assert.notEqual(again, ws);
  again.open();
  assert.deepEqual(again.sent, [{ type: 'hello', role: 'viewer', code: '12345678' }]);
  again.deliver({ type: 'joined', code: '12345678', iceServers: [] });
  assert.deepEqual(states.at(-1), ['waiting', TEXT.waiting]);
});
