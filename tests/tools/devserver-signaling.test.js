// The signaling protocol of the built dev server, driven by WebSocket clients.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHmac } from 'node:crypto';

import { connect, startDevserver } from './devserver-harness.js';

const ERR = {
  unknown: '접속 코드를 찾을 수 없습니다. 고객에게 코드를 다시 확인해 주세요.',
  busy: '다른 지원자가 이미 이 코드로 접속해 있습니다.',
  malformed: 'JSON 메시지를 해석하지 못했습니다.',
  tooBig: '메시지가 너무 큽니다. 256 KiB까지 받습니다.',
  rate: '메시지를 너무 빠르게 보내고 있습니다. 잠시 후 다시 시도해 주세요.',
};

async function agent(server) {
  const a = await connect(server.wsUrl);
  a.send({ type: 'hello', role: 'agent' });
  const created = await a.nextMsg();
  assert.equal(created.type, 'created');
  return { a, code: created.code, created };
}

async function viewer(server, code, options) {
  const v = await connect(server.wsUrl, options);
  v.send({ type: 'hello', role: 'viewer', code });
  return v;
}

/** The agent's next message is a join request; returns its request id. */
async function joinRequest(a) {
  const m = await a.nextMsg();
  assert.equal(m.type, 'join_request');
  assert.deepEqual(Object.keys(m).sort(), ['requestId', 'type']);
  assert.equal(typeof m.requestId, 'string');
  return m.requestId;
}

// Agent and viewer with the join approved, every notice consumed.
async function live(server) {
  const { a, code } = await agent(server);
  const v = await viewer(server, code);
  assert.equal((await v.nextMsg()).type, 'joined');
  const requestId = await joinRequest(a);
  a.send({ type: 'approve', requestId });
  assert.deepEqual(await v.nextMsg(), { type: 'approve' });
  assert.deepEqual(await a.nextMsg(), { type: 'peer_ready', requestId });
  return { a, v, code };
}

describe('devserver signaling', () => {
  let server;
  const clients = [];
  const track = (c) => (clients.push(c), c);
  before(async () => {
    // These tests keep many sessions of 127.0.0.1 open side by side.
    server = await startDevserver(['--sessions-per-address', '1000']);
  }, { timeout: 60000 });
  after(async () => {
    for (const c of clients) c.close();
    await server.stop();
  }, { timeout: 60000 });

  test('an agent gets a fresh eight-digit code and the ICE servers; codes are unique', async () => {
    const codes = new Set();
    for (let i = 0; i < 40; i += 1) {
      const { a, code } = await agent(server);
      track(a);
      assert.match(code, /^[0-9]{8}$/);
      codes.add(code);
    }
    assert.equal(codes.size, 40);
    const raw = await connect(server.wsUrl);
    track(raw);
    raw.send({ type: 'hello', role: 'agent' });
    const { raw: text } = await raw.next();
    assert.match(text, /^\{"type":"created","code":"[0-9]{8}","iceServers":\[\]\}$/);
  });

  test('joining an unknown code is refused in Korean and the socket stays usable', async () => {
    const { a, code } = await agent(server);
    track(a);
    const v = track(await viewer(server, code === '00000000' ? '00000001' : '00000000'));
    assert.deepEqual(await v.nextMsg(), { type: 'error', message: ERR.unknown });
    v.send({ type: 'hello', role: 'viewer', code });
    assert.deepEqual(await v.nextMsg(), { type: 'joined', code, iceServers: [] });
    await joinRequest(a);
  });

  test('signals are relayed in order and byte for byte, both ways', async () => {
    const { a, v } = await live(server);
    track(a);
    track(v);
    const payloads = [
      '{"kind":"offer","sdp":"v=0\\r\\no=- 1 2 IN IP4 127.0.0.1\\r\\n"}',
      ...Array.from({ length: 8 }, (_, i) => `{"kind":"ice","candidate":"candidate:${i} 1 udp 2122 10.213.0.1 ${5000 + i} typ host","sdpMid":"0","sdpMLineIndex":0}`),
      '{ "kind" : "ice", "candidate":"\\u0063and\\/x", "sdpMid":null,"sdpMLineIndex":1.0e0 , "한":"글"}',
    ];
    for (const p of payloads) a.send(`{"type":"signal","payload":${p}}`);
    for (const p of payloads) assert.equal((await v.next()).raw, `{"type":"signal","payload":${p}}`);

    const answer = '{"sdp":"answer\\u00e9 😀","kind":"answer"}';
    v.send(`{"payload":${answer},  "type":"signal"}`);
    assert.equal((await a.next()).raw, `{"type":"signal","payload":${answer}}`);
  });

  test('nothing of the agent reaches a viewer before approval, and the viewer cannot signal yet', async () => {
    const { a, code } = await agent(server);
    track(a);
    const v = track(await viewer(server, code));
    await v.nextMsg(); // joined
    await a.nextMsg(); // join_request
    a.send({ type: 'signal', payload: { kind: 'offer', sdp: 'early' } });
    v.send({ type: 'signal', payload: { kind: 'answer', sdp: 'early' } });
    assert.deepEqual(await v.nextMsg(), { type: 'error', message: '고객이 아직 접속을 승인하지 않았습니다.' });
    await a.quiet();
    await v.quiet();
  });

  test('reject goes to the viewer and frees the code for another join', async () => {
    const { a, code } = await agent(server);
    track(a);
    const v1 = track(await viewer(server, code));
    await v1.nextMsg();
    await a.nextMsg();
    a.send({ type: 'reject' });
    assert.deepEqual(await v1.nextMsg(), { type: 'reject' });
    const v2 = track(await viewer(server, code));
    assert.equal((await v2.nextMsg()).type, 'joined');
    await joinRequest(a);
  });

  test('the agent hears peer_left when the viewer leaves or drops its socket', async () => {
    const { a, v, code } = await live(server);
    track(a);
    v.send({ type: 'leave' });
    assert.deepEqual(await a.nextMsg(), { type: 'peer_left' });
    v.close();
    await a.quiet();

    const v2 = await viewer(server, code);
    await v2.nextMsg();
    await a.nextMsg(); // join_request
    v2.ws.terminate(); // no close frame: a vanished supporter
    assert.deepEqual(await a.nextMsg(), { type: 'peer_left' });
  });

  test('the viewer hears ended when the agent leaves or disconnects, and the code is gone', async () => {
    {
      const { a, v, code } = await live(server);
      track(v);
      a.send({ type: 'leave' });
      assert.deepEqual(await v.nextMsg(), { type: 'ended' });
      a.close();
      const late = track(await viewer(server, code));
      assert.deepEqual(await late.nextMsg(), { type: 'error', message: ERR.unknown });
    }
    {
      const { a, v } = await live(server);
      track(v);
      a.ws.terminate();
      assert.deepEqual(await v.nextMsg(), { type: 'ended' });
    }
  });

  test('one viewer per code: a second one is told the code is busy', async () => {
    const { a, v, code } = await live(server);
    track(a);
    track(v);
    const second = track(await viewer(server, code));
    assert.deepEqual(await second.nextMsg(), { type: 'error', message: ERR.busy });
    await a.quiet();
    // The first viewer still talks to the agent.
    v.send({ type: 'signal', payload: { kind: 'answer', sdp: 'still here' } });
    assert.equal((await a.nextMsg()).payload.sdp, 'still here');
  });

  test('malformed JSON is answered with an error and the connection is kept', async () => {
    const c = track(await connect(server.wsUrl));
    for (const bad of ['{"type":', 'hello', '{"type":"hello"} {}', '{"type":"signal","payload":{"a":tru}}']) {
      c.send(bad);
      assert.deepEqual(await c.nextMsg(), { type: 'error', message: ERR.malformed }, bad);
    }
    c.send({ type: 'hello', role: 'agent' });
    assert.equal((await c.nextMsg()).type, 'created');
  });

  test('messages above 256 KiB are refused; up to 256 KiB they are relayed', async () => {
    const { a, v } = await live(server);
    track(a);
    track(v);
    const wrap = (n) => {
      const head = '{"type":"signal","payload":{"kind":"offer","sdp":"';
      const tail = '"}}';
      return head + 'x'.repeat(n - head.length - tail.length) + tail;
    };
    a.send(wrap(256 * 1024 + 1));
    assert.deepEqual(await a.nextMsg(), { type: 'error', message: ERR.tooBig });
    a.send(wrap(256 * 1024));
    const relayed = await v.next();
    assert.equal(relayed.raw.length, 256 * 1024);
    // Far beyond the limit the server does not even buffer the message.
    a.send(wrap(2 * 1024 * 1024));
    // 1009 when the close frame arrives before the client is still sending;
    // a busy machine can cut the socket first (1006). Either way it is closed.
    assert.ok([1009, 1006].includes((await a.closed()).code));
    assert.deepEqual(await v.nextMsg(), { type: 'ended' });
  });

  test('binary frames are refused with an error', async () => {
    const c = track(await connect(server.wsUrl));
    c.ws.send(Buffer.from([1, 2, 3]));
    assert.deepEqual(await c.nextMsg(), { type: 'error', message: '텍스트 메시지만 받습니다.' });
  });
});

describe('devserver limits', () => {
  test('a connection that sends too fast is told once and the excess is dropped', async () => {
    const server = await startDevserver(['--rate-limit', '5']);
    try {
      const c = await connect(server.wsUrl);
      for (let i = 0; i < 12; i += 1) c.send({ type: 'nonsense' });
      const got = [];
      for (let i = 0; i < 6; i += 1) got.push((await c.nextMsg()).message);
      assert.equal(got.filter((m) => m === ERR.rate).length, 1);
      assert.equal(got.at(-1), ERR.rate);
      await c.quiet(300);
      await new Promise((r) => setTimeout(r, 1000));
      c.send({ type: 'hello', role: 'agent' });
      assert.equal((await c.nextMsg()).type, 'created');
      c.close();
    } finally {
      await server.stop();
    }
  });

  test('a session nobody joins expires: the agent hears ended and is closed', async () => {
    const server = await startDevserver(['--idle-timeout', '0.6']);
    try {
      const { a, code } = await agent(server);
      assert.deepEqual(await a.nextMsg(2000), { type: 'ended' });
      assert.equal((await a.closed()).code, 1000);
      const v = await viewer(server, code);
      assert.deepEqual(await v.nextMsg(), { type: 'error', message: ERR.unknown });
      v.close();
    } finally {
      await server.stop();
    }
  });

  test('with a TURN secret each side gets its own credentials, valid for the lifetime', async () => {
    const fixed = [{ urls: 'stun:127.0.0.1:3478' }];
    const server = await startDevserver([
      '--ice-servers', JSON.stringify(fixed),
      '--turn-secret', 'shared-with-coturn',
      '--turn-url', 'turn:127.0.0.1:3478?transport=udp',
      '--turn-url', 'turn:127.0.0.1:3478?transport=tcp',
      '--turn-ttl', '120',
    ]);
    try {
      const before = Math.floor(Date.now() / 1000);
      const { a, code, created } = await agent(server);
      const v = await viewer(server, code);
      const joined = await v.nextMsg();
      const after = Math.ceil(Date.now() / 1000);
      for (const [who, list] of [['agent', created.iceServers], ['viewer', joined.iceServers]]) {
        assert.deepEqual(list[0], fixed[0], who);
        const turn = list[1];
        assert.deepEqual(turn.urls, ['turn:127.0.0.1:3478?transport=udp', 'turn:127.0.0.1:3478?transport=tcp'], who);
        const [expiry, id] = turn.username.split(':');
        assert.equal(id, who);
        assert.ok(Number(expiry) >= before + 120 && Number(expiry) <= after + 120, `${who}: expiry ${expiry}`);
        assert.equal(turn.credential, createHmac('sha1', 'shared-with-coturn').update(turn.username).digest('base64'), who);
      }
      a.close();
      v.close();
    } finally {
      await server.stop();
    }
  });

  test('configured ICE servers are handed to both sides', async () => {
    const ice = [{ urls: ['stun:127.0.0.1:3478'] }, { urls: 'turn:127.0.0.1:3478', username: 'u', credential: 'p' }];
    const server = await startDevserver(['--ice-servers', JSON.stringify(ice)]);
    try {
      const { a, code, created } = await agent(server);
      assert.deepEqual(created.iceServers, ice);
      const v = await viewer(server, code);
      assert.deepEqual((await v.nextMsg()).iceServers, ice);
      a.close();
      v.close();
    } finally {
      await server.stop();
    }
  });
});

describe('devserver consent and access codes', () => {
  const WAIT = /^잘못된 접속 코드가 너무 많이 입력되었습니다\. \d+초 뒤에 다시 시도해 주세요\.$/;
  let server;
  const clients = [];
  const track = (c) => (clients.push(c), c);
  before(async () => {
    server = await startDevserver(['--idle-timeout', '600']);
  }, { timeout: 60000 });
  after(async () => {
    for (const c of clients) c.close();
    await server.stop();
  }, { timeout: 60000 });

  for (const answer of ['approve', 'reject']) {
    test(`an answer to a request that is gone does not reach the next supporter (${answer})`, async () => {
      const { a, code } = await agent(server);
      track(a);
      const v1 = track(await viewer(server, code));
      await v1.nextMsg();
      const r1 = await joinRequest(a);
      v1.send({ type: 'leave' });
      assert.deepEqual(await a.nextMsg(), { type: 'peer_left' });
      const v2 = track(await viewer(server, code));
      assert.equal((await v2.nextMsg()).type, 'joined');
      const r2 = await joinRequest(a);
      assert.notEqual(r2, r1);

      // The customer's answer to the first request arrives only now, with
      // the offer it let out.
      a.send({ type: answer, requestId: r1 });
      a.send({ type: 'signal', payload: { kind: 'offer', sdp: 'for the first supporter' } });
      assert.deepEqual(await a.barrier(), []);
      assert.deepEqual(await v2.barrier(), [], 'the second supporter heard nothing');
      v2.send({ type: 'signal', payload: { kind: 'answer', sdp: 'x' } });
      assert.deepEqual(await v2.nextMsg(), { type: 'error', message: '고객이 아직 접속을 승인하지 않았습니다.' });

      // The customer's answer to what is on screen now counts.
      a.send({ type: 'approve', requestId: r2 });
      assert.deepEqual(await v2.nextMsg(), { type: 'approve' });
      assert.deepEqual(await a.nextMsg(), { type: 'peer_ready', requestId: r2 });
    });
  }

  const ends = [
    ['the agent leaves', (a) => a.send({ type: 'leave' })],
    ['the agent drops its socket', (a) => a.ws.terminate()],
  ];
  ends.forEach(([name, end], i) => {
    test(`when ${name}, the supporter still asking is told and the code is dead`, async () => {
      // Each case comes from its own address: the late join below is a
      // wrong code, and the code admits only the address that joined.
      const localAddress = `127.0.1.${i + 1}`;
      const { a, code } = await agent(server);
      track(a);
      const v = track(await viewer(server, code, { localAddress }));
      assert.equal((await v.nextMsg()).type, 'joined');
      await joinRequest(a);
      a.send({ type: 'signal', payload: { kind: 'offer', sdp: 'not approved' } });
      end(a);
      assert.deepEqual(await v.nextMsg(), { type: 'ended' });
      assert.deepEqual(await v.barrier(), [], 'no signal ever reached it');
      const late = track(await viewer(server, code, { localAddress }));
      assert.deepEqual(await late.nextMsg(), { type: 'error', message: ERR.unknown });
    });
  });

  test('guesses from many connections of one address are held; a supporter elsewhere joins at once', async () => {
    const { a, code } = await agent(server);
    track(a);
    const wrong = code === '00000000' ? '00000001' : '00000000';
    const answers = [];
    // One connection after another, as a guesser that reconnects would.
    for (let i = 0; i < 10 && !answers.some((m) => WAIT.test(m)); i += 1) {
      const g = track(await viewer(server, wrong, { localAddress: '127.0.2.1' }));
      answers.push((await g.nextMsg()).message);
    }
    assert.deepEqual(answers.slice(0, 5), Array(5).fill(ERR.unknown));
    assert.match(answers[5], WAIT);
    const right = track(await viewer(server, code, { localAddress: '127.0.2.1' }));
    assert.match((await right.nextMsg()).message, WAIT, 'the right code is not looked at either');
    await a.barrier();

    const supporter = track(await viewer(server, code, { localAddress: '127.0.2.2' }));
    assert.equal((await supporter.nextMsg()).type, 'joined');
    await joinRequest(a);
    // From now on the code is the joined supporter's alone.
    supporter.send({ type: 'leave' });
    assert.deepEqual(await a.nextMsg(), { type: 'peer_left' });
    const other = track(await viewer(server, code, { localAddress: '127.0.2.3' }));
    assert.deepEqual(await other.nextMsg(), { type: 'error', message: ERR.unknown });
    const back = track(await viewer(server, code, { localAddress: '127.0.2.2' }));
    assert.equal((await back.nextMsg()).type, 'joined');
  });
});

describe('devserver sessions and codes stay bounded', () => {
  test('2,000 hellos on one socket hold one session with one code', async () => {
    // A rate limit high enough to let every hello through.
    const server = await startDevserver(['--rate-limit', '5000']);
    try {
      const c = await connect(server.wsUrl);
      for (let i = 0; i < 2000; i += 1) c.send({ type: 'hello', role: 'agent' });
      const codes = new Set();
      for (let i = 0; i < 2000; i += 1) {
        const m = await c.nextMsg();
        assert.equal(m.type, 'created');
        codes.add(m.code);
      }
      assert.equal(codes.size, 1);
      assert.deepEqual(await c.barrier(), []);
      // That one session is the live one.
      const v = await viewer(server, [...codes][0]);
      assert.equal((await v.nextMsg()).type, 'joined');
      await joinRequest(c);
      v.close();
      c.close();
    } finally {
      await server.stop();
    }
  });

  test('one address holds at most 10 live sessions and the eleventh is told why', async () => {
    const server = await startDevserver();
    const clients = [];
    try {
      const from = async (localAddress) => {
        const c = await connect(server.wsUrl, { localAddress });
        clients.push(c);
        c.send({ type: 'hello', role: 'agent' });
        return { c, m: await c.nextMsg() };
      };
      const held = [];
      for (let i = 0; i < 10; i += 1) {
        const { c, m } = await from('127.0.9.1');
        assert.equal(m.type, 'created');
        held.push(c);
      }
      const refused = await from('127.0.9.1');
      assert.deepEqual(refused.m, {
        type: 'error',
        message: '한 주소에서 동시에 열 수 있는 세션은 10개까지입니다. 쓰지 않는 세션을 끝낸 뒤 다시 시도해 주세요.',
      });
      assert.equal((await from('127.0.9.2')).m.type, 'created', 'another address is not held');
      // Ending one makes room; the refused connection may ask again.
      held[0].send({ type: 'leave' });
      await held[0].barrier();
      refused.c.send({ type: 'hello', role: 'agent' });
      assert.equal((await refused.c.nextMsg()).type, 'created');
    } finally {
      for (const c of clients) c.close();
      await server.stop();
    }
  });

  test('garbage and unknown messages do not keep a waiting session alive', async () => {
    const server = await startDevserver(['--idle-timeout', '1']);
    try {
      const { a } = await agent(server);
      const junk = ['{not json', '[]', '{"type":"keepalive"}', '{"type":"hello","role":"agent"}', '{"type":"signal","payload":{}}'];
      let ended = null;
      // Something every 100 ms, far more often than the timeout; bounded to 20 s.
      for (let i = 0; i < 200 && !ended; i += 1) {
        a.send(junk[i % junk.length]);
        try {
          for (;;) {
            const m = await a.nextMsg(100);
            if (m.type === 'ended') {
              ended = m;
              break;
            }
          }
        } catch {
          // nothing more within 100 ms: send the next one
        }
      }
      assert.deepEqual(ended, { type: 'ended' });
      assert.equal((await a.closed()).code, 1000);
    } finally {
      await server.stop();
    }
  });
});
