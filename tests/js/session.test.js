import { test } from 'node:test';
import assert from 'node:assert/strict';

import { formatCode, NO_CODE, TEXT } from '../../ui/session.js';
import { PATH_LOST_MS, TEXT as LINK_TEXT } from '../../ui/peer-link.js';
import { flush } from './support/fakes.js';
import { createSessionHarness, ICE, URL } from './support/session-harness.js';

const candidate = (n) => ({ candidate: `candidate:${n} 1 udp 1 127.0.0.1 ${5000 + n} typ host`, sdpMid: '0', sdpMLineIndex: 0 });
const icePayload = (n) => ({ kind: 'ice', ...candidate(n) });

test('full happy path: code, join request, approval, frames, input, end', async () => {
  const h = createSessionHarness();
  const { session } = h;
  assert.equal(h.snap.state, 'idle');
  assert.equal(h.snap.code, NO_CODE);
  assert.equal(h.snap.codeDisplay, '--------');
  assert.equal(h.snap.status, '지원 받기를 누르면 접속 코드가 발급됩니다.');

  session.start();
  assert.equal(h.ws.url, URL);
  assert.equal(h.snap.state, 'waiting');
  assert.equal(h.snap.status, '시그널링 서버에 연결 중…');
  // Start leaves first (teardown of nothing), then empties the chat.
  assert.deepEqual(h.trace, ['chat.detach', 'invoke hide_chat_toast', 'tools.detach', 'invoke stop_stream', 'chat.reset']);

  h.ws.open();
  assert.deepEqual(h.ws.messages(), [{ type: 'hello', role: 'agent' }]);

  await h.server({ type: 'created', code: '12345678', iceServers: ICE });
  assert.equal(h.snap.code, '12345678');
  assert.equal(h.snap.codeDisplay, '1234 5678');
  assert.equal(h.snap.state, 'waiting');
  assert.equal(h.snap.status, '접속 코드를 지원자에게 알려주세요. 연결을 기다리는 중…');

  await h.server({ type: 'waiting' });
  assert.equal(h.snap.state, 'waiting');
  assert.equal(h.snap.status, '접속 코드를 지원자에게 알려주세요. 연결을 기다리는 중…');

  session.selectMonitor(1);
  await h.server({ type: 'join_request' });
  assert.equal(h.snap.state, 'join_request');
  assert.equal(h.snap.status, '지원자가 접속을 요청했습니다. 승인하면 바로 화면이 공유됩니다.');
  const pc = h.pc;
  assert.deepEqual(pc.config, { iceServers: ICE });
  assert.deepEqual(pc.channels.map((c) => c.label), ['input', 'chat', 'tools', 'frames']);
  assert.ok(pc.channels.every((c) => c.ordered && Object.keys(c.options ?? {}).length === 0), 'default options');
  assert.equal(pc.channel('frames').binaryType, 'arraybuffer');
  assert.deepEqual(h.chatChannels, [pc.channel('chat')]);
  assert.deepEqual(h.toolsChannels, [pc.channel('tools')]);
  pc.emitCandidate(candidate(1));
  assert.deepEqual(h.sentAfterHello(), [], 'nothing before consent');

  session.approve();
  assert.equal(h.snap.state, 'live');
  assert.equal(h.snap.status, '화면 공유를 시작하는 중입니다…');
  assert.equal(h.snap.startTime, h.timers.now());
  assert.deepEqual(h.sentAfterHello(), [
    { type: 'approve' },
    { type: 'signal', payload: { kind: 'offer', sdp: 'offer-1' } },
    { type: 'signal', payload: icePayload(1) },
  ]);
  assert.deepEqual(h.invoke.callsOf('start_capture').map((c) => c.args), [{ monitorId: 1 }]);

  await h.server({ type: 'signal', payload: icePayload(9) });
  await h.server({ type: 'signal', payload: { kind: 'answer', sdp: 'answer-1' } });
  assert.deepEqual(pc.remoteDescription, { type: 'answer', sdp: 'answer-1' });
  assert.deepEqual(pc.added, [candidate(9)]);

  pc.channel('frames').open();
  const channel = h.Channel.last;
  assert.ok(channel, 'frame channel created when "frames" opens');
  assert.deepEqual(h.invoke.callsOf('attach_frame_channel').map((c) => c.args.channel), [channel]);
  const frame = new Uint8Array([0x50, 0x4c, 1, 1]).buffer;
  channel.deliver(frame);
  assert.equal(pc.channel('frames').sent[0], frame, 'forwarded unchanged');
  assert.deepEqual(h.invoke.callsOf('frame_ack').map((c) => c.args), [{ congested: false }]);

  pc.channel('input').receive('{"type":"mouse_down","button":"left","x":0.5,"y":0.5}');
  assert.deepEqual(h.invoke.callsOf('inject_input').at(-1).args.event, { type: 'mouse_down', button: 'left', x: 0.5, y: 0.5 });

  // The session clock runs from approval; the chain keeps the start time.
  await h.timers.advance(5000);
  assert.equal(h.snap.startTime, h.timers.now() - 5000);

  const socket = h.ws;
  session.end();
  assert.deepEqual(socket.messages().at(-1), { type: 'leave' });
  assert.equal(h.snap.state, 'ended');
  assert.equal(h.snap.code, NO_CODE);
  assert.equal(h.snap.status, '지원을 종료했습니다.');
  assert.equal(h.snap.startTime, null);
  assert.equal(socket.closeCalls, 1);
  assert.ok(pc.closed);
  await flush();
  assert.equal(h.snap.status, '지원을 종료했습니다.', 'closing by End is not a lost connection');
  assert.ok(h.invoke.names().includes('stop_stream'));
});

test('code display groups the first run of eight digits', () => {
  const cases = [
    ['12345678', '1234 5678'],
    ['--------', '--------'],
    ['1234567', '1234567'],
    ['code 87654321!', 'code 8765 4321!'],
    ['1234567890', '1234 567890'],
    ['12-34567890', '12-3456 7890'],
    ['', ''],
  ];
  for (const [code, shown] of cases) assert.equal(formatCode(code), shown, code);
});

for (const path of ['approve button', 'approve button then approved', 'approve button then peer_ready']) {
  test(`no signal before consent, exact order after it (${path})`, async () => {
    const h = createSessionHarness();
    await h.connect();
    h.session.selectMonitor(3);
    await h.server({ type: 'join_request' });
    const pc = h.pc;
    pc.emitCandidate(candidate(1));
    pc.emitCandidate(candidate(2));
    pc.emitCandidate(null); // end of candidates: never sent
    pc.emitCandidate(candidate(3));
    await flush();
    assert.deepEqual(h.sentAfterHello(), []);

    h.session.approve();
    const approvedAt = h.timers.now();
    await h.timers.advance(700);
    if (path.endsWith('approved')) await h.server({ type: 'approved' });
    if (path.endsWith('peer_ready')) await h.server({ type: 'peer_ready' });
    await h.settle();

    const queued = [
      { type: 'signal', payload: { kind: 'offer', sdp: 'offer-1' } },
      { type: 'signal', payload: icePayload(1) },
      { type: 'signal', payload: icePayload(2) },
      { type: 'signal', payload: icePayload(3) },
    ];
    assert.deepEqual(h.sentAfterHello(), [{ type: 'approve' }, ...queued]);

    // After consent a new candidate goes out at once.
    pc.emitCandidate(candidate(4));
    assert.deepEqual(h.sentAfterHello().at(-1), { type: 'signal', payload: icePayload(4) });

    assert.equal(h.snap.state, 'live');
    const captures = h.invoke.callsOf('start_capture').map((c) => c.args);
    if (path === 'approve button') {
      assert.equal(h.snap.status, '화면 공유를 시작하는 중입니다…');
      assert.deepEqual(captures, [{ monitorId: 3 }]);
    } else {
      assert.equal(h.snap.status, '원격 지원이 진행 중입니다. 언제든지 즉시 종료할 수 있습니다.');
      assert.deepEqual(captures, [{ monitorId: 3 }, { monitorId: 3 }]);
    }
    assert.equal(h.RTC.instances.length, 1, 'one link for both approvals');
    // The first approval of the link starts the clock; a second one keeps it.
    assert.equal(h.snap.startTime, approvedAt);
  });
}

// The server's word that a supporter is approved only counts while it
// follows the customer's own answer to the request now on screen.
const staleApprovals = [
  { name: '"approved" without a click', steps: [{ server: { type: 'approved' } }] },
  { name: '"peer_ready" without a click', steps: [{ server: { type: 'peer_ready', requestId: 'r1' } }] },
  {
    name: 'Approve, supporter left, another asks, then "peer_ready"',
    steps: [{ click: 'approve' }, { server: { type: 'peer_left' } }, { server: { type: 'join_request', requestId: 'r2' } }, { server: { type: 'peer_ready' } }],
  },
  {
    name: 'Approve, then "peer_ready" naming another request',
    steps: [{ click: 'approve' }, { server: { type: 'peer_ready', requestId: 'r0' } }],
  },
  {
    name: 'Approve, a newer request without "peer_left", then "approved"',
    steps: [{ click: 'approve' }, { server: { type: 'join_request', requestId: 'r2' } }, { server: { type: 'approved' } }],
  },
  { name: 'Reject, then "approved"', steps: [{ click: 'reject' }, { server: { type: 'approved', requestId: 'r1' } }] },
];

for (const { name, steps } of staleApprovals) {
  test(`an approval the customer did not give shares nothing: ${name}`, async () => {
    const h = createSessionHarness();
    await h.connect();
    await h.server({ type: 'join_request', requestId: 'r1' });
    h.pc.emitCandidate(candidate(1));
    for (const step of steps.slice(0, -1)) {
      if (step.click) h.session[step.click]();
      else await h.server(step.server);
      await h.settle();
    }
    const before = { snap: h.snap, sent: h.sentAfterHello().length, invoked: h.invoke.calls.length, timers: h.timers.pending().length };
    await h.server(steps.at(-1).server);
    assert.equal(h.snap, before.snap, 'nothing on screen changes');
    assert.equal(h.sentAfterHello().length, before.sent, 'no signal leaves');
    assert.equal(h.invoke.calls.length, before.invoked, 'no capture starts');
    assert.equal(h.timers.pending().length, before.timers, 'no watchdog');
    const shown = h.snap.state;
    if (!steps.some((step) => step.click === 'approve')) assert.notEqual(shown, 'live');
    if (shown === 'join_request') assert.equal(h.snap.status, TEXT.joinRequest, 'the request stays on screen');

    // A click on what is shown now is what opens the link.
    if (shown === 'join_request') {
      const current = h.pc;
      h.session.approve();
      const sent = h.sentAfterHello();
      const approve = sent.findLast((m) => m.type === 'approve');
      assert.deepEqual(approve, { type: 'approve', requestId: steps.some((s) => s.server?.requestId === 'r2') ? 'r2' : 'r1' });
      assert.equal(h.snap.state, 'live');
      assert.equal(h.pc, current);
    }
  });
}

test('"approve" and "reject" echo the request id as it came; none without one', async () => {
  const cases = [
    { requestId: 'r7', echo: 'r7' },
    { requestId: 42, echo: 42 },
    { requestId: undefined, echo: undefined },
    { requestId: { nested: 1 }, echo: undefined },
    { requestId: null, echo: undefined },
  ];
  for (const { requestId, echo } of cases) {
    for (const click of ['approve', 'reject']) {
      const h = createSessionHarness();
      await h.connect();
      await h.server({ type: 'join_request', requestId });
      h.session[click]();
      const expected = echo === undefined ? { type: click } : { type: click, requestId: echo };
      assert.deepEqual(h.sentAfterHello()[0], expected, `${click} ${JSON.stringify(requestId)}`);
    }
  }
  // "peer_ready" naming the approved request, or none, goes live.
  for (const named of ['r7', undefined]) {
    const h = createSessionHarness();
    await h.connect();
    await h.server({ type: 'join_request', requestId: 'r7' });
    h.session.approve();
    await h.server({ type: 'peer_ready', requestId: named });
    assert.equal(h.snap.status, TEXT.live, String(named));
    assert.equal(h.invoke.callsOf('start_capture').length, 2);
  }
});

test('"approved" while the offer is still being made: the offer follows directly, in order', async () => {
  const h = createSessionHarness();
  let releaseOffer;
  h.RTC.onCreate = (pc) => {
    releaseOffer = pc.hold('createOffer');
  };
  await h.connect();
  await h.server({ type: 'join_request' });
  h.session.approve();
  await h.server({ type: 'approved' });
  assert.deepEqual(h.sentAfterHello(), [{ type: 'approve' }]);
  releaseOffer();
  await flush();
  h.pc.emitCandidate(candidate(1));
  assert.deepEqual(h.sentAfterHello(), [
    { type: 'approve' },
    { type: 'signal', payload: { kind: 'offer', sdp: 'offer-1' } },
    { type: 'signal', payload: icePayload(1) },
  ]);
});

test('the message chain waits for what a message waits for before the next one', async () => {
  const h = createSessionHarness();
  await h.connect();
  await h.server({ type: 'join_request' });
  h.session.approve();
  const capture = h.invoke.hold('start_capture');
  h.ws.receive({ type: 'peer_ready' });
  h.ws.receive({ type: 'signal', payload: { kind: 'answer', sdp: 'answer-1' } });
  h.ws.receive({ type: 'error', message: 'later' });
  await flush();
  assert.equal(h.pc.remoteDescription, null, 'answer waits for start_capture');
  assert.equal(h.snap.status, '원격 지원이 진행 중입니다. 언제든지 즉시 종료할 수 있습니다.');

  const releaseRemote = h.pc.hold('setRemoteDescription');
  capture.resolve(null);
  await flush();
  assert.equal(h.snap.state, 'live', '"error" waits for the answer to be applied');
  releaseRemote();
  await h.settle();
  assert.deepEqual(h.pc.remoteDescription, { type: 'answer', sdp: 'answer-1' });
  assert.equal(h.snap.state, 'error');
  assert.equal(h.snap.status, 'later');
});

test('reject, then a second join request on the same code prepares a fresh link', async () => {
  const h = createSessionHarness();
  await h.toJoinRequest();
  const first = h.pc;
  first.emitCandidate(candidate(1));
  h.session.reject();
  assert.deepEqual(h.sentAfterHello(), [{ type: 'reject' }]);
  assert.ok(first.closed);
  assert.equal(h.snap.state, 'waiting');
  assert.equal(h.snap.code, '12345678');
  assert.equal(h.snap.status, '접속을 거절했습니다. 다시 대기 중입니다.');
  assert.equal(h.ws.closeCalls, 0);
  assert.ok(h.invoke.names().includes('stop_stream'));

  // A late candidate of the rejected connection must not reach the next supporter.
  first.emitCandidate(candidate(2));

  const newIce = [{ urls: 'stun:127.0.0.2' }];
  await h.server({ type: 'created', code: '12345678', iceServers: newIce });
  await h.server({ type: 'join_request' });
  const second = h.pc;
  assert.notEqual(second, first);
  assert.deepEqual(second.config, { iceServers: newIce });
  second.emitCandidate(candidate(3));
  h.session.approve();
  assert.deepEqual(h.sentAfterHello(), [
    { type: 'reject' },
    { type: 'approve' },
    { type: 'signal', payload: { kind: 'offer', sdp: 'offer-1' } },
    { type: 'signal', payload: icePayload(3) },
  ]);
});

test('an offer of a link torn down while it was being made is never sent', async () => {
  const h = createSessionHarness();
  let release;
  h.RTC.onCreate = (pc) => {
    if (!release) release = pc.hold('setLocalDescription');
  };
  await h.toJoinRequest();
  h.session.reject();
  await h.server({ type: 'join_request' });
  release();
  await flush();
  h.session.approve();
  const offers = h.sentAfterHello().filter((m) => m.type === 'signal' && m.payload.kind === 'offer');
  assert.deepEqual(offers, [{ type: 'signal', payload: { kind: 'offer', sdp: 'offer-1' } }]);
  assert.equal(h.RTC.instances.length, 2);
});

test('"peer_left" while live stops the stream and waits again with the same code and socket', async () => {
  const h = createSessionHarness();
  await h.toJoinRequest();
  h.session.approve();
  h.pc.channel('frames').open();
  const socket = h.ws;
  h.trace.length = 0;
  await h.server({ type: 'peer_left' });
  assert.equal(h.snap.state, 'waiting');
  assert.equal(h.snap.status, '지원자 연결이 끊어졌습니다. 같은 코드로 다시 접속을 기다립니다.');
  assert.equal(h.snap.code, '12345678');
  assert.equal(h.snap.startTime, null);
  assert.equal(h.snap.approved, false);
  assert.equal(socket.closeCalls, 0);
  assert.equal(h.ws, socket);
  assert.ok(h.pc.closed);
  assert.ok(h.trace.includes('invoke stop_stream'));
  assert.ok(h.trace.includes('tools.detach'), 'the annotation relay hides its overlay');
  // A new supporter on the same code gets a new link.
  await h.server({ type: 'join_request' });
  assert.equal(h.RTC.instances.length, 2);
});

test('"error" while live shows the message and leaves the stream running', async () => {
  const h = createSessionHarness();
  await h.toJoinRequest();
  h.session.approve();
  const frames = h.pc.channel('frames');
  frames.open();
  h.invoke.clear();
  await h.server({ type: 'error', message: '서버 점검 중입니다' });
  assert.equal(h.snap.state, 'error');
  assert.equal(h.snap.status, '서버 점검 중입니다');
  assert.deepEqual(h.invoke.names(), [], 'no teardown command');
  assert.equal(h.pc.closed, false);
  assert.notEqual(h.snap.startTime, null);
  h.Channel.last.deliver(new ArrayBuffer(8));
  assert.equal(frames.sent.length, 1);
  assert.deepEqual(h.invoke.names(), ['frame_ack']);
});

test('a frame that is not JSON reports the parser error; the next frame is handled', async () => {
  const h = createSessionHarness();
  h.session.start();
  h.ws.open();
  let parserError;
  try {
    JSON.parse('{not json');
  } catch (error) {
    parserError = error.message;
  }
  await h.server('{not json');
  assert.equal(h.snap.status, `서버 메시지를 처리하지 못했습니다: ${parserError}`);
  await h.server({ type: 'created', code: '11112222', iceServers: [] });
  assert.equal(h.snap.codeDisplay, '1111 2222');
  // A frame whose handling throws is reported the same way.
  await h.server('null');
  assert.match(h.snap.status, /^서버 메시지를 처리하지 못했습니다: /);
  await h.server({ type: 'waiting' });
  assert.equal(h.snap.state, 'waiting');
});

test('messages of other types change nothing', async () => {
  const h = createSessionHarness();
  await h.connect();
  const before = h.snap;
  await h.server({ type: 'stats', code: '99999999' });
  await h.server({ code: '99999999' });
  await h.server('42');
  assert.equal(h.snap, before);
});

test('"signal" before a peer connection exists is dropped with a notice', async () => {
  const h = createSessionHarness();
  await h.connect();
  await h.server({ type: 'signal', payload: { kind: 'answer', sdp: 'answer-1' } });
  assert.equal(h.snap.status, '연결 준비가 끝나기 전에 응답이 도착했습니다. 다시 시도해 주세요.');
  assert.equal(h.snap.state, 'waiting');
  assert.equal(h.RTC.instances.length, 0);
});

test('a failing remote description reaches the chain and the next frame still runs', async () => {
  const h = createSessionHarness();
  await h.toJoinRequest();
  h.pc.fail.setRemoteDescription = new Error('Failed to parse SessionDescription');
  await h.server({ type: 'signal', payload: { kind: 'answer', sdp: 'garbage' } });
  assert.equal(h.snap.status, '서버 메시지를 처리하지 못했습니다: Failed to parse SessionDescription');
  await h.server({ type: 'waiting' });
  assert.equal(h.snap.state, 'waiting');
});

test('peer teardown runs its steps in order with its commands', async () => {
  const h = createSessionHarness();
  await h.toJoinRequest();
  h.session.approve();
  h.pc.channel('frames').open();
  const frameChannel = h.Channel.last;
  // A held pointer move and a running watchdog and move timer.
  h.pc.channel('input').receive('{"type":"mouse_move","x":0.1,"y":0.1}');
  assert.equal(h.timers.pending().length, 1, 'move timer (watchdog already cancelled by "frames")');
  h.trace.length = 0;
  h.invoke.clear();

  h.session.end();
  assert.deepEqual(h.trace, [
    'chat.detach',
    'close chat',
    'invoke hide_chat_toast',
    'close tools',
    'tools.detach',
    'close input',
    'close frames',
    'close pc',
    'invoke stop_stream',
  ]);
  assert.deepEqual(h.invoke.names(), ['hide_chat_toast', 'stop_stream']);
  assert.equal(h.timers.pending().length, 0, 'move timer cancelled');
  assert.equal(frameChannel.onmessage, null, 'frame channel forgotten');
  await h.timers.advance(100);
  assert.equal(h.invoke.callsOf('inject_input').length, 0, 'pending move dropped');
  frameChannel.deliver(new ArrayBuffer(4));
  assert.equal(h.invoke.callsOf('frame_ack').length, 0);
});

test('peer teardown cancels the watchdog and runs its commands even with nothing running', async () => {
  const h = createSessionHarness();
  await h.toJoinRequest();
  h.session.approve();
  assert.equal(h.timers.pending().length, 1, 'watchdog armed');
  h.session.reject();
  assert.equal(h.timers.pending().length, 0);
  await h.timers.advance(20000);
  assert.equal(h.pc.log.filter(([m]) => m === 'createOffer').length, 1, 'no restart after teardown');

  const idle = createSessionHarness();
  await idle.connect();
  idle.trace.length = 0;
  idle.session.end();
  assert.deepEqual(idle.ws.messages().at(-1), { type: 'leave' });
  assert.deepEqual(idle.trace, ['chat.detach', 'invoke hide_chat_toast', 'tools.detach', 'invoke stop_stream']);
  assert.equal(idle.snap.status, '지원을 종료했습니다.');
  assert.equal(idle.snap.codeDisplay, '--------');
});

test('"ended" from the server ends the session without "leave"', async () => {
  const h = createSessionHarness();
  await h.toJoinRequest();
  h.session.approve();
  const socket = h.ws;
  await h.server({ type: 'ended' });
  assert.equal(h.snap.state, 'ended');
  assert.equal(h.snap.code, NO_CODE);
  assert.equal(h.snap.status, '세션이 종료되었습니다. 지원 받기를 다시 눌러 새 코드를 받아 주세요.');
  assert.ok(!socket.messages().some((m) => m.type === 'leave'));
  assert.equal(socket.closeCalls, 1);
  assert.ok(h.pc.closed);
  await flush();
  assert.equal(h.snap.status, '세션이 종료되었습니다. 지원 받기를 다시 눌러 새 코드를 받아 주세요.');
});

test('socket failures and closes', async () => {
  const h = createSessionHarness();
  h.session.start();
  h.ws.fail();
  assert.equal(h.snap.state, 'error');
  assert.equal(h.snap.status, `시그널링 연결 실패: ${URL}`, 'the close after the error writes nothing');

  // Closed by the server while waiting or live: text only.
  for (const live of [false, true]) {
    const c = createSessionHarness();
    if (live) {
      await c.toJoinRequest();
      c.session.approve();
    } else {
      await c.connect();
    }
    c.ws.serverClose();
    assert.equal(c.snap.state, live ? 'live' : 'waiting');
    assert.equal(c.snap.status, '시그널링 연결이 끊겼습니다.');
    if (live) assert.equal(c.pc.closed, false);
  }

  // Closed while a join request is pending: nothing changes.
  const j = createSessionHarness();
  await j.toJoinRequest();
  j.ws.serverClose();
  assert.equal(j.snap.status, '지원자가 접속을 요청했습니다. 승인하면 바로 화면이 공유됩니다.');

  // A URL the constructor refuses.
  const bad = createSessionHarness();
  bad.WS.failNextConstruct = true;
  bad.session.start();
  assert.equal(bad.snap.state, 'error');
  assert.equal(bad.snap.status, `시그널링 연결 실패: ${URL}`);
});

test('messages are sent only while the socket is open', async () => {
  const h = createSessionHarness();
  h.session.start();
  h.session.end(); // socket still connecting: "leave" is dropped, nothing throws
  assert.equal(h.WS.last.sent.length, 0);
  assert.equal(h.snap.state, 'ended');
});

test('Start again: old socket closed without "leave", fresh chain, code kept until "created"', async () => {
  const h = createSessionHarness();
  await h.toJoinRequest();
  h.session.approve();
  await h.server({ type: 'error', message: 'boom' });
  const old = h.ws;
  const oldPc = h.pc;
  // A frame of the old socket still waiting on its chain.
  const capture = h.invoke.hold('start_capture');
  old.receive({ type: 'peer_ready' });
  old.receive({ type: 'created', code: '99990000', iceServers: [] });
  await flush();
  h.trace.length = 0;

  h.session.start();
  assert.ok(!old.messages().some((m) => m.type === 'leave'));
  assert.equal(old.closeCalls, 1);
  assert.ok(oldPc.closed);
  assert.ok(h.trace.includes('invoke stop_stream'));
  assert.ok(h.trace.includes('chat.reset'));
  assert.notEqual(h.ws, old);
  assert.equal(h.snap.state, 'waiting');
  assert.equal(h.snap.code, '12345678', 'code kept until the next "created"');
  assert.equal(h.snap.status, '시그널링 서버에 연결 중…');

  await flush(); // the old socket's close event arrives now
  assert.equal(h.snap.status, '시그널링 서버에 연결 중…');
  capture.resolve(null);
  await flush();
  assert.equal(h.snap.code, '12345678', 'frames of the old socket are not handled');

  h.invoke.respond('start_capture', () => null);
  h.ws.open();
  await h.server({ type: 'created', code: '55556666', iceServers: [] });
  assert.equal(h.snap.codeDisplay, '5555 6666');
});

test('starting the share fails on "approved"/"peer_ready"', async () => {
  const noLink = new TypeError('bad iceServers');
  const cases = [
    { name: 'command error string', setup: (h) => h.invoke.fail('start_capture', '모니터를 찾을 수 없습니다.'), status: '화면 공유를 시작하지 못했습니다.' },
    { name: 'error object', setup: (h) => h.invoke.fail('start_capture', new Error('bridge gone')), status: 'bridge gone' },
    {
      // No link since the join request: every attempt to make one fails.
      name: 'peer link cannot be made',
      before: (h) => {
        h.RTC.failNextConstruct = noLink;
      },
      setup: (h) => {
        h.RTC.failNextConstruct = noLink;
      },
      status: 'bad iceServers',
    },
  ];
  for (const c of cases) {
    const h = createSessionHarness();
    await h.connect();
    c.before?.(h);
    await h.server({ type: 'join_request' });
    c.before?.(h);
    h.session.approve();
    await flush();
    c.setup(h);
    await h.server({ type: 'approved' });
    assert.equal(h.snap.state, 'error', c.name);
    assert.equal(h.snap.status, c.status, c.name);
    await h.server({ type: 'waiting' });
    assert.equal(h.snap.state, 'waiting', `${c.name}: chain goes on`);
  }
});

test('Approve: a capture failure keeps the state live; a link failure is reported', async () => {
  const h = createSessionHarness();
  await h.toJoinRequest();
  h.invoke.fail('start_capture', '화면 기록 권한이 없습니다.');
  h.session.approve();
  await flush();
  assert.equal(h.snap.state, 'live');
  assert.equal(h.snap.status, '화면 캡처를 시작하지 못했습니다: 화면 기록 권한이 없습니다.');

  const j = createSessionHarness();
  await j.connect();
  j.RTC.failNextConstruct = new Error('no webrtc');
  await j.server({ type: 'join_request' });
  assert.equal(j.snap.status, '연결 준비에 실패했습니다: no webrtc');
  assert.equal(j.snap.state, 'join_request');
  j.RTC.failNextConstruct = new Error('still no webrtc');
  j.session.approve();
  await flush();
  assert.equal(j.snap.status, '연결 준비에 실패했습니다: still no webrtc');
});

test('a link whose offer failed stays current and is not rebuilt', async () => {
  const h = createSessionHarness();
  h.RTC.onCreate = (pc) => {
    pc.fail.createOffer = new Error('offer failed');
  };
  await h.connect();
  await h.server({ type: 'join_request' });
  assert.equal(h.snap.status, '연결 준비에 실패했습니다: offer failed');
  h.session.approve();
  await flush();
  assert.equal(h.RTC.instances.length, 1);
  assert.deepEqual(h.sentAfterHello(), [{ type: 'approve' }]);
});

test('dispose leaves with "leave" and changes nothing else', async () => {
  const h = createSessionHarness();
  await h.toJoinRequest();
  h.session.approve();
  const socket = h.ws;
  h.session.dispose();
  assert.deepEqual(socket.messages().at(-1), { type: 'leave' });
  assert.equal(socket.closeCalls, 1);
  assert.ok(h.pc.closed);
  assert.equal(h.snap.state, 'live');
  assert.equal(h.snap.code, '12345678');
  assert.equal(h.snap.status, '화면 공유를 시작하는 중입니다…');
});

test('the watchdog armed by Approve restarts a stalled link once', async () => {
  const h = createSessionHarness();
  await h.toJoinRequest();
  h.session.approve();
  h.pc.setIceConnectionState('checking');
  await h.timers.advance(14999);
  assert.equal(h.pc.offers, 1);
  await h.timers.advance(1);
  assert.equal(h.snap.status, LINK_TEXT.restarting);
  assert.deepEqual(h.pc.log.filter(([m]) => m === 'createOffer').at(-1), ['createOffer', { iceRestart: true }]);
  assert.deepEqual(h.sentAfterHello().at(-1), { type: 'signal', payload: { kind: 'offer', sdp: 'offer-2-restart' } });
});

test('a lost path ends the share at once, with or without the signaling server', async () => {
  const cases = [
    // The supporter froze: the server still answers, the path does not.
    { name: 'disconnected too long', socket: 'open', states: ['connected', 'disconnected'], wait: PATH_LOST_MS },
    // The server went first, then the supporter: no restart offer can reach it.
    { name: 'failed without the server', socket: 'closed', states: ['connected', 'failed'], wait: 0 },
  ];
  for (const c of cases) {
    const h = createSessionHarness();
    await h.toJoinRequest();
    h.session.approve();
    h.pc.channel('frames').open();
    if (c.socket === 'closed') {
      h.ws.serverClose();
      assert.equal(h.snap.status, TEXT.socketClosed, c.name);
      assert.equal(h.snap.state, 'live', c.name);
    }
    const pc = h.pc;
    h.trace.length = 0;
    for (const state of c.states) pc.setConnectionState(state);
    await h.timers.advance(c.wait);
    await h.settle();
    assert.equal(h.snap.state, 'waiting', c.name);
    assert.equal(h.snap.status, '연결에 실패했습니다. 즉시 종료 후 다시 시도해 주세요.', c.name);
    assert.equal(h.snap.code, '12345678', c.name);
    assert.equal(h.snap.startTime, null, c.name);
    assert.equal(h.snap.approved, false, c.name);
    assert.ok(pc.closed, c.name);
    assert.ok(h.trace.includes('invoke stop_stream'), c.name);
    assert.ok(h.trace.includes('tools.detach'), `${c.name}: the overlay goes`);
    assert.equal(pc.log.filter(([m]) => m === 'createOffer').length, 1, `${c.name}: no restart offer`);
    assert.equal(h.timers.pending().length, 0, c.name);
  }
});

test('a share the page gives up is reported once as "peer_lost" naming the approved request', async () => {
  const cases = [
    { name: 'path lost, server ids', requestId: '7', end: 'path', sent: [{ type: 'peer_lost', requestId: '7' }] },
    { name: 'path lost, numeric id', requestId: 12, end: 'path', sent: [{ type: 'peer_lost', requestId: 12 }] },
    { name: 'path lost, no ids', requestId: undefined, end: 'path', sent: [{ type: 'peer_lost' }] },
    { name: 'restart could not be offered', requestId: '3', end: 'restartFails', sent: [{ type: 'peer_lost', requestId: '3' }] },
    // Ends the server already knows of, or that the customer asked for.
    { name: 'peer_left', requestId: '7', end: 'peerLeft', sent: [] },
    { name: 'reject', requestId: '7', end: 'reject', sent: [{ type: 'reject', requestId: '7' }] },
    { name: 'end', requestId: '7', end: 'end', sent: [{ type: 'leave' }] },
    { name: 'not approved yet', requestId: '7', end: 'pathBeforeApproval', sent: [] },
  ];
  for (const c of cases) {
    const h = createSessionHarness();
    await h.connect();
    await h.server(c.requestId === undefined ? { type: 'join_request' } : { type: 'join_request', requestId: c.requestId });
    if (c.end !== 'pathBeforeApproval' && c.end !== 'reject') {
      h.session.approve();
      h.pc.channel('frames').open();
      h.pc.setConnectionState('connected');
    }
    const ws = h.ws;
    const pc = h.pc;
    const before = ws.messages().length;
    if (c.end === 'path' || c.end === 'pathBeforeApproval') {
      pc.setConnectionState('disconnected');
      await h.timers.advance(PATH_LOST_MS);
    } else if (c.end === 'restartFails') {
      pc.fail.createOffer = new Error('nope');
      pc.setConnectionState('failed');
    } else if (c.end === 'peerLeft') {
      await h.server({ type: 'peer_left' });
    } else if (c.end === 'reject') {
      h.session.reject();
    } else if (c.end === 'end') {
      h.session.end();
    }
    await h.settle();
    const sent = ws.messages().slice(before).filter((m) => m.type !== 'signal');
    assert.deepEqual(sent, c.sent, c.name);
    if (c.end === 'path' || c.end === 'restartFails') {
      assert.equal(h.snap.state, 'waiting', c.name);
      assert.equal(h.snap.approved, false, c.name);
      // Anything later on the dead link sends nothing more.
      pc.setConnectionState('failed');
      await h.timers.advance(PATH_LOST_MS);
      assert.deepEqual(ws.messages().slice(before).filter((m) => m.type !== 'signal'), c.sent, `${c.name}: once`);
      // The code takes a new request, answered afresh.
      await h.server({ type: 'join_request', requestId: 'next' });
      assert.equal(h.snap.state, 'join_request', c.name);
      h.session.approve();
      assert.deepEqual(ws.messages().filter((m) => m.type !== 'signal').at(-1), { type: 'approve', requestId: 'next' }, c.name);
    }
  }
});

test('an input failure reported after inject_input answered shows like a refused one', async () => {
  const h = createSessionHarness();
  h.invoke.respond('get_permissions', () => ({ screen: true, input: false, applicable: true }));
  h.session.inputFailed('키 이벤트를 만들 수 없습니다.');
  await flush();
  assert.equal(h.snap.inputFailure, '키 이벤트를 만들 수 없습니다.');
  assert.deepEqual(h.permissions, [{ screen: true, input: false, applicable: true }]);
  h.session.inputFailed('다른 오류');
  await flush();
  assert.equal(h.snap.inputFailure, '키 이벤트를 만들 수 없습니다.', 'a shown text stays');
  assert.equal(h.permissions.length, 2);
});

test('the input-failure text stays until closed and permissions are refreshed', async () => {
  const h = createSessionHarness();
  await h.toJoinRequest();
  h.session.approve();
  h.invoke.fail('inject_input', '손쉬운 사용 권한이 없습니다.');
  h.invoke.respond('get_permissions', () => ({ screen: true, input: false, applicable: true }));
  const input = h.pc.channel('input');
  input.receive('{"type":"text","text":"a"}');
  await flush();
  assert.equal(h.snap.inputFailure, '손쉬운 사용 권한이 없습니다.');
  assert.deepEqual(h.permissions, [{ screen: true, input: false, applicable: true }]);

  h.invoke.fail('inject_input', '다른 오류');
  input.receive('{"type":"text","text":"b"}');
  await flush();
  assert.equal(h.snap.inputFailure, '손쉬운 사용 권한이 없습니다.');
  assert.equal(h.permissions.length, 2);

  h.session.end();
  assert.equal(h.snap.inputFailure, '손쉬운 사용 권한이 없습니다.', 'outlives the session');
  h.session.dismissInputFailure();
  assert.equal(h.snap.inputFailure, null);
});

test('subscribers see every change once and can unsubscribe', async () => {
  const h = createSessionHarness();
  const seen = [];
  const stop = h.session.subscribe((s) => seen.push([s.state, s.status]));
  await h.connect();
  assert.deepEqual(seen, [
    ['waiting', TEXT.connecting],
    ['waiting', TEXT.created],
  ]);
  h.session.setStatus(TEXT.created); // no change, no call
  assert.equal(seen.length, 2);
  stop();
  h.session.setStatus('other');
  assert.equal(seen.length, 2);
  assert.ok(Object.isFrozen(h.snap));
});

test('the monitor of a share is taken once, at approval, and given up at teardown', async () => {
  const h = createSessionHarness();
  await h.connect();
  h.session.selectMonitor(2);
  await h.server({ type: 'join_request' });
  assert.equal(h.snap.sharedMonitor, null, 'no share before approval');
  h.session.approve();
  assert.equal(h.snap.sharedMonitor, 2);
  // A choice that reaches the session during the share (the chooser is
  // disabled while live, a page script is not) does not move the share.
  h.session.selectMonitor(0);
  await h.server({ type: 'approved' });
  assert.deepEqual(
    h.invoke.callsOf('start_capture').map((c) => c.args),
    [{ monitorId: 2 }, { monitorId: 2 }],
  );
  assert.equal(h.snap.sharedMonitor, 2);

  await h.server({ type: 'peer_left' });
  assert.equal(h.snap.sharedMonitor, null);
  await h.server({ type: 'join_request' });
  h.session.approve();
  assert.deepEqual(h.invoke.callsOf('start_capture').at(-1).args, { monitorId: 0 }, 'the next share takes the choice afresh');
});
