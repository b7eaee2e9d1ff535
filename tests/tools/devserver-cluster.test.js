// Two dev server instances sharing one Redis (--redis): a customer on one and
// a supporter on the other, guess limits over both, an instance killed, and
// Redis restarted. Everything on loopback; Redis on a private port with no
// persistence, started by the test.
import { after, afterEach, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';

import { connect, runDevserver, startDevserver } from './devserver-harness.js';
import { REDIS_SERVER, startRedis } from './redis-harness.js';

const ERR = {
  unknown: '접속 코드를 찾을 수 없습니다. 고객에게 코드를 다시 확인해 주세요.',
  full: '지금은 새 세션을 만들 수 없습니다. 잠시 후 다시 시도해 주세요.',
  waitHead: '잘못된 접속 코드가 너무 많이 입력되었습니다. ',
};
const REACHABLE = /is reachable through Redis/g;

/** Resolves when the instance's log has said `pattern` `count` times. */
function logSays(server, pattern, count = 1, timeout = 10000) {
  const seen = () => (server.stderr().match(pattern) ?? []).length >= count;
  if (seen()) return Promise.resolve();
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      server.child.stderr.off('data', check);
      reject(new Error(`the instance did not log ${pattern} ×${count}: ${server.stderr()}`));
    }, timeout);
    const check = () => {
      if (!seen()) return;
      clearTimeout(timer);
      server.child.stderr.off('data', check);
      resolve();
    };
    server.child.stderr.on('data', check);
  });
}

async function instance(redis, args = []) {
  const server = await startDevserver(['--redis', redis.url, ...args]);
  await logSays(server, REACHABLE);
  return server;
}

async function agentOn(server) {
  const a = await connect(server.wsUrl);
  a.send({ type: 'hello', role: 'agent' });
  const created = await a.nextMsg();
  assert.equal(created.type, 'created', JSON.stringify(created));
  return { a, code: created.code };
}

async function viewerOn(server, code, options) {
  const v = await connect(server.wsUrl, options);
  v.send({ type: 'hello', role: 'viewer', code });
  return v;
}

// An agent on `home`, a supporter on `other`, approved and signalling.
async function crossing(home, other) {
  const { a, code } = await agentOn(home);
  const v = await viewerOn(other, code);
  assert.deepEqual(await v.nextMsg(), { type: 'joined', code, iceServers: [] });
  const request = await a.nextMsg();
  assert.equal(request.type, 'join_request');
  a.send({ type: 'approve', requestId: request.requestId });
  assert.deepEqual(await v.nextMsg(), { type: 'approve' });
  assert.deepEqual(await a.nextMsg(), { type: 'peer_ready', requestId: request.requestId });
  return { a, v, code };
}

const skip = !existsSync(REDIS_SERVER) ? 'redis-server is not installed' : false;

describe('devserver instances sharing Redis', { skip }, () => {
  let redis;
  let servers = [];
  let clients = [];
  const track = (...cs) => {
    clients.push(...cs);
    return cs[0];
  };
  before(async () => {
    redis = await startRedis();
  });
  after(async () => {
    await redis?.stop();
  });
  afterEach(async () => {
    for (const c of clients) c.close();
    clients = [];
    await Promise.all(servers.map((s) => s.stop()));
    servers = [];
    await redis.cli('FLUSHALL');
  });
  const two = async () => {
    servers = [await instance(redis), await instance(redis)];
    return servers;
  };

  test('a supporter on B reaches an agent on A: join, approval, signals byte for byte both ways, leave and end', async () => {
    const [A, B] = await two();
    const { a, v, code } = await crossing(A, B);
    track(a, v);
    const payload = '{"sdp":"v=0\\r\\n","ü":[1,2.5e3,{"x":null}]}';
    v.send(`{"type":"signal","payload":${payload}}`);
    assert.equal((await a.next()).raw, `{"type":"signal","payload":${payload}}`);
    a.send(`{"type":"signal","payload":${payload}}`);
    assert.equal((await v.next()).raw, `{"type":"signal","payload":${payload}}`);

    v.send({ type: 'leave' });
    assert.deepEqual(await a.nextMsg(), { type: 'peer_left' });
    // The same supporter asks again with the same code, through B again.
    v.send({ type: 'hello', role: 'viewer', code });
    assert.equal((await v.nextMsg()).type, 'joined');
    assert.equal((await a.nextMsg()).type, 'join_request');
    a.send({ type: 'leave' });
    assert.deepEqual(await v.nextMsg(), { type: 'ended' });
    // Single use across instances: the ended code is wrong on both.
    for (const server of [A, B]) {
      const late = track(await viewerOn(server, code));
      assert.deepEqual(await late.nextMsg(), { type: 'error', message: ERR.unknown });
    }
    assert.equal(await redis.cli('GET', `palomir:code:${code}`), '-');
  });

  test('the code admits only the address that joined first, also through the other instance', async () => {
    const [A, B] = await two();
    const { a, code } = await agentOn(A);
    track(a);
    const first = track(await viewerOn(B, code));
    assert.equal((await first.nextMsg()).type, 'joined');
    assert.equal((await a.nextMsg()).type, 'join_request');
    first.close();
    assert.deepEqual(await a.nextMsg(), { type: 'peer_left' });
    const stranger = track(await viewerOn(B, code, { localAddress: '127.0.0.2' }));
    assert.deepEqual(await stranger.nextMsg(), { type: 'error', message: ERR.unknown });
    const again = track(await viewerOn(A, code));
    assert.equal((await again.nextMsg()).type, 'joined');
  });

  test('a guesser spreading wrong codes over both instances gets one address\'s limit, not two', async () => {
    const [A, B] = await two();
    const { a, code } = await agentOn(A);
    track(a);
    const wrong = code === '00000000' ? '00000001' : '00000000';
    // Five wrong codes are answered as wrong, alternating instances ...
    for (let i = 0; i < 5; i += 1) {
      const g = track(await viewerOn(i % 2 ? B : A, wrong));
      assert.deepEqual(await g.nextMsg(), { type: 'error', message: ERR.unknown }, `guess ${i + 1}`);
    }
    // ... then the address waits, on either instance, and the right code is
    // not looked at either.
    for (const server of [B, A]) {
      const g = track(await viewerOn(server, code));
      const m = await g.nextMsg();
      assert.equal(m.type, 'error');
      assert.ok(m.message.startsWith(ERR.waitHead), m.message);
    }
    // Another address is not held by this one's record.
    const clean = track(await viewerOn(B, code, { localAddress: '127.0.0.3' }));
    assert.equal((await clean.nextMsg()).type, 'joined');
  });

  test('instance A killed mid-session: the supporter on B is closed, the agent side loses A, the code is not issued again', async () => {
    const [A, B] = await two();
    const { a, v, code } = await crossing(A, B);
    track(a, v);
    const started = Date.now();
    A.child.kill('SIGKILL');
    // The agent's own socket goes with A; B notices A's heartbeat missing.
    assert.equal((await a.closed()).code, 1006);
    assert.equal((await v.closed(10000)).code, 1011);
    process.stdout.write(`# supporter closed ${Date.now() - started} ms after A died\n`);
    await logSays(B, /instance \w+ is gone/);
    // The code stays taken for the hour an ended code is kept, and a join
    // with it is a wrong code.
    assert.ok(Number(await redis.cli('PTTL', `palomir:code:${code}`)) > 3_600_000);
    const late = track(await viewerOn(B, code));
    assert.deepEqual(await late.nextMsg(), { type: 'error', message: ERR.unknown });
  });

  test('the supporter\'s instance killed: the agent on A hears that the supporter left and keeps its code', async () => {
    const [A, B] = await two();
    const { a, v, code } = await crossing(A, B);
    track(a, v);
    B.child.kill('SIGKILL');
    assert.equal((await v.closed()).code, 1006);
    assert.deepEqual(await a.nextMsg(10000), { type: 'peer_left' });
    // The supporter comes back through A with the same code.
    const back = track(await viewerOn(A, code));
    assert.equal((await back.nextMsg()).type, 'joined');
    assert.equal((await a.nextMsg()).type, 'join_request');
  });

  test('Redis restarted: crossing sessions end, new sessions are refused while it is away and work again once it is back', async () => {
    const [A, B] = await two();
    const { a, v, code } = await crossing(A, B);
    track(a, v);
    const ended = await agentOn(A);
    ended.a.send({ type: 'leave' });
    await ended.a.barrier();
    ended.a.close();
    await redis.kill();
    assert.equal((await v.closed()).code, 1011);
    assert.deepEqual(await a.nextMsg(), { type: 'peer_left' });
    const refused = track(await connect(A.wsUrl));
    refused.send({ type: 'hello', role: 'agent' });
    assert.deepEqual(await refused.nextMsg(), { type: 'error', message: ERR.full });

    await redis.start();
    const back = Date.now();
    await Promise.all([logSays(A, REACHABLE, 2), logSays(B, REACHABLE, 2)]);
    process.stdout.write(`# both instances reachable ${Date.now() - back} ms after Redis was back\n`);
    const fresh = await crossing(A, B);
    track(fresh.a, fresh.v);
    assert.notEqual(fresh.code, code);
    // Redis came back empty: A holds its live code again, and the old
    // session takes its supporter through B.
    const nameOfA = A.stderr().match(/instance (\w+) shares/)[1];
    assert.equal(await redis.cli('GET', `palomir:code:${code}`), nameOfA);
    const again = track(await viewerOn(B, code));
    assert.equal((await again.nextMsg()).type, 'joined');
    // The code that ended before is kept from being issued again, for the
    // rest of its hour.
    assert.equal(await redis.cli('GET', `palomir:code:${ended.code}`), '-');
    const left = Number(await redis.cli('PTTL', `palomir:code:${ended.code}`));
    assert.ok(left > 3_500_000 && left <= 3_600_000, String(left));
  });

  test('an instance alone with Redis keeps working as one without', async () => {
    servers = [await instance(redis)];
    const [A] = servers;
    const { a, v } = await crossing(A, A);
    track(a, v);
    v.send({ type: 'signal', payload: { n: 1 } });
    assert.deepEqual(await a.nextMsg(), { type: 'signal', payload: { n: 1 } });
  });
});

test('--redis refuses what is not a Redis URL', async () => {
  for (const url of ['http://127.0.0.1:6379', 'redis://', 'redis://127.0.0.1:99999', 'redis://user:pw@127.0.0.1']) {
    const { code, stderr } = await runDevserver(['--signal-port', '0', '--update-port', '0', '--redis', url]);
    assert.equal(code, 1, url);
    assert.match(stderr, /--redis: /, url);
  }
});
