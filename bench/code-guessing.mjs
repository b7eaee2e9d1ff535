#!/usr/bin/env node
// How fast can one address guess access codes, and do real supporters still
// get in while it tries? On loopback only, bounded in time and count.
//
// Each phase starts a dev server, opens `sessions` agent sessions, and then
//  - "quiet": supporters join with the right code, nothing else happens;
//  - "flood": the same while 50 connections from one address (127.0.3.1)
//    guess codes as fast as the server answers, reconnecting when cut off.
// Supporters come from addresses of their own (127.0.5.x), one every
// 250 ms, each to a session nobody has joined yet. The guessers run on a
// worker thread, so that their work does not delay the supporters' timing
// in this thread's event loop. Phases alternate
// quiet/flood for `rounds` rounds, so the join latency under the flood is
// compared with a baseline measured in the same run.
//
// With --baseline=PATH a second dev server binary (e.g. one built from an
// older commit) is measured the same way, alternating with the first, and
// the guess rates are printed side by side.
//
// With --spread=N it measures instead what many addresses cost: one wrong
// code from each of N addresses (127.1.0.0 upwards, each bound with bind()),
// the server's resident memory (VmRSS) before and every 10,000 addresses,
// how many of those codes were looked at, and then how long a supporter
// from a clean address with the right code waits before it joins.
//
//   node bench/code-guessing.mjs [--seconds=10] [--rounds=2] [--sessions=500]
//                                [--connections=50] [--devserver=PATH] [--baseline=PATH]
//   node bench/code-guessing.mjs --spread=70000 [--devserver=PATH] [--baseline=PATH]
import { spawn } from 'node:child_process';
import { isMainThread, parentPort, Worker, workerData } from 'node:worker_threads';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const option = (name, fallback) => {
  const arg = process.argv.find((a) => a.startsWith(`--${name}=`));
  return arg ? arg.slice(name.length + 3) : fallback;
};
const seconds = Number(option('seconds', 10));
const rounds = Number(option('rounds', 2));
const sessions = Number(option('sessions', 500));
const connections = Number(option('connections', 50));
const candidate = path.resolve(option('devserver', path.join(root, process.env.PALOMIR_BUILD_DIR ?? 'build', 'tools/devserver/devserver')));
const baseline = option('baseline', null);
const spreadCount = Number(option('spread', 0));
const FLOOD_ADDRESS = '127.0.3.1';
const MAX_ATTEMPTS = 2_000_000; // per phase, whatever the server allows
const PROBE_EVERY_MS = 250;
const PACE_MS = 11; // the server drops messages beyond 100/s on one connection

for (const binary of [candidate, baseline].filter(Boolean)) {
  if (!existsSync(binary)) {
    console.error(`missing ${binary}; build it with: ninja -C build devserver`);
    process.exit(2);
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function startServer(binary) {
  const child = spawn(binary, ['--signal-port', '0', '--update-port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('dev server did not start')), 10000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/signaling: ws:\/\/127\.0\.0\.1:(\d+)\/ws/);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    child.once('exit', (code) => reject(new Error(`dev server exited with ${code}`)));
  });
  return {
    url: `ws://127.0.0.1:${port}/ws`,
    pid: child.pid,
    stop: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null) return resolve();
        child.once('exit', resolve);
        child.kill('SIGTERM');
      }),
  };
}

/** A socket whose messages are read in order: next() resolves with the next one, or null once closed. */
function open(url, localAddress) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { localAddress });
    const queue = [];
    const waiters = [];
    let closed = false;
    const push = (item) => (waiters.length ? waiters.shift()(item) : queue.push(item));
    ws.on('message', (data) => push(JSON.parse(String(data))));
    ws.on('close', () => {
      closed = true;
      while (waiters.length) waiters.shift()(null);
    });
    ws.on('error', () => {});
    ws.once('open', () =>
      resolve({
        ws,
        send: (m) => ws.readyState === WebSocket.OPEN && ws.send(JSON.stringify(m)),
        next: () => (queue.length ? Promise.resolve(queue.shift()) : closed ? Promise.resolve(null) : new Promise((r) => waiters.push(r))),
        close: () => ws.terminate(),
      }),
    );
    ws.once('unexpected-response', (req, res) => reject(new Error(`HTTP ${res.statusCode}`)));
    ws.once('error', reject);
  });
}

// One address per agent: the server holds a few live sessions per address.
const agentAddress = (i) => `127.0.${40 + Math.floor(i / 250)}.${(i % 250) + 1}`;
// 127.1.0.0 upwards.
const spreadAddress = (i) => `127.${1 + (i >> 16)}.${(i >> 8) & 255}.${i & 255}`;
const rssKiB = (pid) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);

const randomCode = () => String(Math.floor(Math.random() * 1e8)).padStart(8, '0');

function runFlood(url) {
  return new Promise((resolve, reject) => {
    const worker = new Worker(new URL(import.meta.url), { workerData: { url, connections, seconds } });
    worker.once('message', resolve);
    worker.once('error', reject);
  });
}

// The guessers: `connections` sockets from one address, for `seconds`.
async function flood({ url, connections: count, seconds: duration }) {
  const counts = { lookedAt: 0, refused: 0, hits: 0, other: 0, attempts: 0, reconnects: 0 };
  let stop = false;
  setTimeout(() => {
    stop = true;
  }, duration * 1000);
  const guesser = async () => {
    while (!stop && counts.attempts < MAX_ATTEMPTS) {
      let c;
      try {
        c = await open(url, FLOOD_ADDRESS);
      } catch {
        continue;
      }
      counts.reconnects += 1;
      while (!stop && counts.attempts < MAX_ATTEMPTS) {
        const sentAt = Date.now();
        c.send({ type: 'hello', role: 'viewer', code: randomCode() });
        counts.attempts += 1;
        const m = await c.next();
        if (m === null) break;
        if (m.type === 'joined') {
          counts.hits += 1;
          c.send({ type: 'leave' });
        } else if (m.type !== 'error') counts.other += 1;
        else if (/너무 많이 입력되었습니다/.test(m.message)) counts.refused += 1;
        else if (/찾을 수 없습니다|너무 여러 번/.test(m.message)) counts.lookedAt += 1;
        else counts.other += 1;
        const rest = PACE_MS - (Date.now() - sentAt);
        if (rest > 0) await sleep(rest);
      }
      c.close();
    }
  };

  await Promise.all(Array.from({ length: count }, guesser));
  return counts;
}

async function phase(binary, flood) {
  const server = await startServer(binary);
  const agents = [];
  try {
    for (let i = 0; i < sessions; i += 1) {
      const a = await open(server.url, agentAddress(i));
      a.send({ type: 'hello', role: 'agent' });
      const created = await a.next();
      agents.push({ a, code: created.code, requests: 0 });
      (async () => {
        for (let m = await a.next(); m; m = await a.next()) if (m.type === 'join_request') agents[i].requests += 1;
      })();
    }

    const started = Date.now();
    const floodDone = flood ? runFlood(server.url) : Promise.resolve(null);
    // Supporters with the right code, each from an address of its own.
    const joins = [];
    let failedJoins = 0;
    for (let k = 0; Date.now() - started < seconds * 1000 && k < agents.length && k < 250; k += 1) {
      const target = agents[k];
      const t0 = process.hrtime.bigint();
      const v = await open(server.url, `127.0.5.${k + 1}`);
      v.send({ type: 'hello', role: 'viewer', code: target.code });
      const m = await v.next();
      const ms = Number(process.hrtime.bigint() - t0) / 1e6;
      if (m?.type === 'joined') joins.push(ms);
      else failedJoins += 1;
      v.send({ type: 'leave' });
      v.close();
      await sleep(PROBE_EVERY_MS);
    }
    while (Date.now() - started < seconds * 1000) await sleep(50);
    const elapsed = (Date.now() - started) / 1000;
    const counts = await floodDone;
    return { elapsed, counts, joins, failedJoins, requests: agents.reduce((s, x) => s + x.requests, 0) };
  } finally {
    for (const { a } of agents) a.close();
    await server.stop();
  }
}

if (!isMainThread) {
  parentPort.postMessage(await flood(workerData));
  process.exit(0);
}

// One wrong code from each of `count` addresses, 64 in flight; then a clean supporter.
async function spreadPhase(binary, count) {
  const server = await startServer(binary);
  try {
    const a = await open(server.url, '127.0.4.1');
    a.send({ type: 'hello', role: 'agent' });
    const { code } = await a.next();
    const wrong = code === '00000000' ? '00000001' : '00000000';
    const rss = [[0, rssKiB(server.pid)]];
    const counts = { lookedAt: 0, refused: 0, other: 0 };
    const started = Date.now();
    let nextIndex = 0;
    const worker = async () => {
      while (nextIndex < count) {
        const i = nextIndex;
        nextIndex += 1;
        const g = await open(server.url, spreadAddress(i));
        g.send({ type: 'hello', role: 'viewer', code: wrong });
        const m = await g.next();
        if (/찾을 수 없습니다/.test(m?.message)) counts.lookedAt += 1;
        else if (/너무 많이 입력되었습니다/.test(m?.message)) counts.refused += 1;
        else counts.other += 1;
        g.close();
        if ((i + 1) % 10000 === 0) rss.push([i + 1, rssKiB(server.pid)]);
      }
    };
    await Promise.all(Array.from({ length: 64 }, worker));
    const spreadSeconds = (Date.now() - started) / 1000;
    rss.push([count, rssKiB(server.pid)]);
    // A supporter from an address of its own, waiting as long as it is told.
    let waited = 0;
    let joined = false;
    for (let attempt = 0; attempt < 5 && !joined; attempt += 1) {
      const v = await open(server.url, '127.0.5.1');
      v.send({ type: 'hello', role: 'viewer', code });
      const m = await v.next();
      v.close();
      joined = m?.type === 'joined';
      const told = /(\d+)초 뒤에/.exec(m?.message ?? '');
      if (!joined && !told) break;
      if (told) {
        waited += Number(told[1]);
        await sleep(Number(told[1]) * 1000);
      }
    }
    a.close();
    return { counts, rss, spreadSeconds, joined, waited };
  } finally {
    await server.stop();
  }
}

if (spreadCount > 0) {
  const variants = [{ name: 'candidate', binary: candidate }];
  if (baseline) variants.push({ name: 'baseline', binary: path.resolve(baseline) });
  for (const v of variants) {
    const r = await spreadPhase(v.binary, spreadCount);
    const c = r.counts;
    console.log(`${v.name}: ${spreadCount} addresses in ${r.spreadSeconds.toFixed(1)} s; looked at ${c.lookedAt}, refused unseen ${c.refused}, other ${c.other}`);
    console.log(`  VmRSS (KiB) after N addresses: ${r.rss.map(([n, kib]) => `${n}: ${kib}`).join(', ')}`);
    console.log(`  growth over the spread: ${r.rss.at(-1)[1] - r.rss[0][1]} KiB (ratio after/before ${(r.rss.at(-1)[1] / r.rss[0][1]).toFixed(3)})`);
    console.log(`  clean supporter with the right code: ${r.joined ? 'joined' : 'did not join'} after being told to wait ${r.waited} s`);
  }
  process.exit(0);
}

const median = (values) => {
  const s = [...values].sort((a, b) => a - b);
  return s.length ? s[Math.floor(s.length / 2)] : NaN;
};
const duration = (s) => (s < 120 ? `${s.toFixed(1)} s` : s < 7200 ? `${(s / 60).toFixed(1)} min` : `${(s / 3600).toFixed(1)} h`);
const max = (values) => (values.length ? Math.max(...values) : NaN);

const variants = [{ name: 'candidate', binary: candidate }];
if (baseline) variants.push({ name: 'baseline', binary: path.resolve(baseline) });
const results = Object.fromEntries(variants.map((v) => [v.name, { quiet: [], flood: [] }]));

for (let round = 0; round < rounds; round += 1) {
  // Alternate which variant and which phase goes first.
  const order = round % 2 === 0 ? variants : [...variants].reverse();
  for (const v of order) {
    for (const flood of round % 2 === 0 ? [false, true] : [true, false]) {
      const r = await phase(v.binary, flood);
      results[v.name][flood ? 'flood' : 'quiet'].push(r);
      const c = r.counts;
      console.log(
        `round ${round + 1} ${v.name} ${flood ? 'flood' : 'quiet'}: ${r.elapsed.toFixed(1)} s; ` +
          (flood ? `guesses looked at ${c.lookedAt} (${(c.lookedAt / r.elapsed).toFixed(2)}/s), refused unseen ${c.refused}, attempts ${c.attempts} (${(c.attempts / r.elapsed).toFixed(0)}/s), connections ${c.reconnects}, hits ${c.hits}; ` : '') +
          `supporters joined ${r.joins.length} (failed ${r.failedJoins}), join median ${median(r.joins).toFixed(2)} ms, max ${max(r.joins).toFixed(2)} ms; join requests at agents ${r.requests}`,
      );
    }
  }
}

console.log('\nsummary');
for (const v of variants) {
  const { quiet, flood } = results[v.name];
  const looked = flood.reduce((s, r) => s + r.counts.lookedAt, 0);
  const time = flood.reduce((s, r) => s + r.elapsed, 0);
  const rate = looked / time;
  const quietJoin = median(quiet.flatMap((r) => r.joins));
  const floodJoin = median(flood.flatMap((r) => r.joins));
  const failed = [...quiet, ...flood].reduce((s, r) => s + r.failedJoins, 0);
  console.log(`${v.name}: ${rate.toFixed(2)} guesses/s looked at from one address over ${connections} connections in ${seconds} s (goal <= 10)`);
  console.log(`  expected time to one hit if that rate went on, against 1000 waiting codes: ${duration(1e8 / (1000 * rate))}`);
  console.log(`  supporter join median: quiet ${quietJoin.toFixed(2)} ms, during the flood ${floodJoin.toFixed(2)} ms (ratio ${(floodJoin / quietJoin).toFixed(2)}), failed joins ${failed}`);
}
if (baseline) {
  const rate = (name) => {
    const f = results[name].flood;
    return f.reduce((s, r) => s + r.counts.lookedAt, 0) / f.reduce((s, r) => s + r.elapsed, 0);
  };
  console.log(`guess rate candidate/baseline: ${(rate('candidate') / rate('baseline')).toFixed(5)}`);
}
process.exit(0);
