#!/usr/bin/env node
// Live sessions at scale: N sessions (an agent and a supporter each, both
// speaking the signaling protocol) on two dev server instances sharing one
// Redis, beside one instance without Redis, on this machine's loopback.
//
// Every crossing is the worst case: in "redis" mode each session's agent is
// on one instance and its supporter on the other (agents alternate between
// the two), so every join, approval and signal travels through Redis.
//
// Per mode it reports
//  - join latency: from the supporter's hello until it has "joined" and the
//    agent has its "join_request" (p50/p99 over all joins and over the last
//    tenth, when nearly all sessions are live), and the agent's hello until
//    "created": all while the generators join --concurrency sessions each
//    at a time (a join storm);
//  - probe join latency: with all sessions live and relaying signals,
//    --probes joins one at a time (each probe session ends before the next);
//  - memory per live session: resident memory (VmRSS) of the instances plus
//    redis-server, after all sessions minus before;
//  - CPU per message: while every session relays signals both ways at
//    --rate messages per second and direction for --seconds, the CPU time
//    (utime + stime) of the instances and redis-server divided by the
//    signals delivered; and the relay time of those signals (p50/p99).
//
// The load generators are child processes of this script (--generators, the
// file descriptors of one process are limited), joining --concurrency
// sessions at a time each. The servers run with --sessions-per-address and
// --max-sessions raised to the session count (the defaults are 10 and 1,000);
// nothing else is changed. The file descriptor limit here is 20,000 per
// process and cannot be raised, so one instance alone can hold at most 9,900
// sessions (two sockets each): the single mode runs at min(--sessions, 9900)
// and says so.
//
//   node bench/cluster-load.mjs [--sessions=10000] [--modes=redis,single] [--rounds=1]
//        [--concurrency=25] [--generators=4] [--rate=0.2] [--seconds=10] [--probes=200] [--devserver=PATH]
import { fork, spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';

const here = fileURLToPath(import.meta.url);
const root = path.resolve(path.dirname(here), '..');
const option = (name, fallback) => {
  const arg = process.argv.find((a) => a.startsWith(`--${name}=`));
  return arg ? arg.slice(name.length + 3) : fallback;
};


// ---------------------------------------------------------------- generator

function generator() {
  const sessions = [];
  let joins = [];
  let creates = [];
  let relays = [];
  let delivered = 0;
  let failures = 0;
  let sending = null;

  // One WebSocket client that hands each arriving message to whoever waits
  // for its type; signals are counted and timed.
  function client(url, localAddress) {
    const ws = new WebSocket(url, { localAddress, perMessageDeflate: false });
    const waiting = new Map();
    const early = new Map();
    ws.on('message', (data) => {
      const m = JSON.parse(data.toString('utf8'));
      if (m.type === 'signal') {
        delivered += 1;
        if (sending) relays.push(performance.timeOrigin + performance.now() - m.payload.t);
        return;
      }
      const w = waiting.get(m.type);
      if (w) {
        waiting.delete(m.type);
        w(m);
      } else if (m.type === 'error') {
        for (const [, resolve] of waiting) resolve(m);
        waiting.clear();
      } else {
        early.set(m.type, m);
      }
    });
    const opened = new Promise((resolve, reject) => {
      ws.once('open', resolve);
      ws.once('error', reject);
    });
    return {
      ws,
      opened,
      send: (m) => ws.send(JSON.stringify(m)),
      expect(type, timeout = 30000) {
        if (early.has(type)) {
          const m = early.get(type);
          early.delete(type);
          return Promise.resolve(m);
        }
        return new Promise((resolve, reject) => {
          const timer = setTimeout(() => reject(new Error(`no ${type} within ${timeout} ms`)), timeout);
          waiting.set(type, (m) => {
            clearTimeout(timer);
            if (m.type === 'error') reject(new Error(m.message));
            else resolve(m);
          });
        });
      },
    };
  }

  async function open(i, job) {
    const local = job.locals[i % job.locals.length];
    const agentUrl = job.agentUrls[i % job.agentUrls.length];
    const viewerUrl = job.viewerUrls[i % job.viewerUrls.length];
    const agent = client(agentUrl, local);
    await agent.opened;
    const c0 = performance.now();
    agent.send({ type: 'hello', role: 'agent' });
    const created = await agent.expect('created');
    creates.push(performance.now() - c0);
    const viewer = client(viewerUrl, local);
    await viewer.opened;
    const t0 = performance.now();
    viewer.send({ type: 'hello', role: 'viewer', code: created.code });
    const [, request] = await Promise.all([viewer.expect('joined'), agent.expect('join_request')]);
    joins.push({ at: job.first + i, ms: performance.now() - t0 });
    agent.send({ type: 'approve', requestId: request.requestId });
    await Promise.all([viewer.expect('approve'), agent.expect('peer_ready')]);
    sessions.push({ agent, viewer });
  }

  process.on('message', async (msg) => {
    if (msg.cmd === 'open') {
      const job = msg;
      let next = 0;
      const worker = async () => {
        while (next < job.count) {
          const i = next;
          next += 1;
          try {
            await open(i, job);
          } catch (error) {
            failures += 1;
            if (failures <= 3) process.send({ log: `session ${job.first + i}: ${error.message}` });
          }
        }
      };
      await Promise.all(Array.from({ length: job.concurrency }, worker));
      process.send({ done: 'open', joins, creates, failures, live: sessions.length });
      joins = [];
      creates = [];
    } else if (msg.cmd === 'probe') {
      // One join at a time beside the live sessions: the latency a supporter
      // sees when the server is not in a join storm. Each probe session ends
      // before the next starts.
      const job = msg;
      const probes = [];
      const before = sessions.length;
      for (let i = 0; i < job.count; i += 1) {
        try {
          await open(i, job);
          probes.push(joins.pop().ms);
          const s = sessions.pop();
          s.agent.ws.terminate();
          s.viewer.ws.terminate();
        } catch (error) {
          failures += 1;
          process.send({ log: `probe ${i}: ${error.message}` });
        }
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      sessions.length = before;
      creates = [];
      process.send({ done: 'probe', probes });
    } else if (msg.cmd === 'send') {
      // Each session, each direction, `rate` signals a second, spread over
      // 100 ms ticks; a candidate-sized payload.
      relays = [];
      delivered = 0;
      let credit = 0;
      let at = 0;
      const filler = 'x'.repeat(160);
      sending = setInterval(() => {
        credit += sessions.length * msg.rate * 0.1;
        while (credit >= 1 && sessions.length) {
          credit -= 1;
          const s = sessions[at % sessions.length];
          at += 1;
          const payload = { t: performance.timeOrigin + performance.now(), candidate: filler };
          s.agent.send({ type: 'signal', payload });
          s.viewer.send({ type: 'signal', payload });
        }
      }, 100);
      process.send({ done: 'send' });
    } else if (msg.cmd === 'stop-send') {
      clearInterval(sending);
      sending = null;
      // What is still on the way arrives within moments; count it too.
      setTimeout(() => {
        process.send({ done: 'stop-send', delivered, relays: sample(relays, 20000) });
      }, 1000);
    } else if (msg.cmd === 'close') {
      for (const s of sessions) {
        s.agent.ws.terminate();
        s.viewer.ws.terminate();
      }
      sessions.length = 0;
      process.send({ done: 'close' });
    }
  });
}

function sample(values, most) {
  if (values.length <= most) return values;
  const step = values.length / most;
  return Array.from({ length: most }, (_, i) => values[Math.floor(i * step)]);
}

// --------------------------------------------------------------------- main

function rssKiB(pid) {
  const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+) kB/);
  return m ? Number(m[1]) : 0;
}

// CPU seconds (user + system) of a process.
function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

const loadavg = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

function percentile(values, p) {
  if (!values.length) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

async function startInstance(binary, args) {
  const child = spawn(binary, ['--signal-port', '0', '--update-port', '0', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const kill = () => child.kill('SIGKILL');
  running.add(kill);
  exited.then(() => running.delete(kill));
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`dev server did not start: ${err}`)), 10000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/signaling: ws:\/\/127\.0\.0\.1:(\d+)\/ws/);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    exited.then((code) => reject(new Error(`dev server exited with ${code}: ${err}`)));
  });
  if (args.includes('--redis')) {
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`instance not reachable through Redis: ${err}`)), 10000);
      const check = () => {
        if (!/is reachable through Redis/.test(err)) return;
        clearTimeout(timer);
        child.stderr.off('data', check);
        resolve();
      };
      child.stderr.on('data', check);
      check();
    });
  }
  return {
    pid: child.pid,
    url: `ws://127.0.0.1:${port}/ws`,
    stderr: () => err,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
    },
  };
}

function ask(child, msg, done) {
  return new Promise((resolve) => {
    const on = (reply) => {
      if (reply.log) {
        console.error(`  generator: ${reply.log}`);
        return;
      }
      if (reply.done !== done) return;
      child.off('message', on);
      resolve(reply);
    };
    child.on('message', on);
    child.send(msg);
  });
}

// Everything this script started, for an interrupted run to end it.
const running = new Set();
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    for (const kill of running) kill();
    process.exit(130);
  });
}

async function runMode(mode, settings) {
  const { binary, generators, concurrency, rate, seconds } = settings;
  const sessions = mode === 'single' ? Math.min(settings.sessions, 9900) : settings.sessions;
  // Room for the probes beside the live sessions.
  const limits = ['--sessions-per-address', String(sessions + 10), '--max-sessions', String(sessions + 10)];
  let redis = null;
  const instances = [];
  const kids = [];
  try {
    if (mode === 'redis') {
      const { startRedis } = await import(path.join(root, 'tests/tools/redis-harness.js'));
      redis = await startRedis();
      running.add(() => redis.kill());
      instances.push(await startInstance(binary, [...limits, '--redis', redis.url]));
      instances.push(await startInstance(binary, [...limits, '--redis', redis.url]));
    } else {
      instances.push(await startInstance(binary, limits));
    }
    const redisPid = redis ? Number(await redis.cli('INFO', 'server').then((t) => t.match(/process_id:(\d+)/)[1])) : null;
    const pids = [...instances.map((i) => i.pid), ...(redisPid ? [redisPid] : [])];
    const rssBefore = pids.map(rssKiB);

    const urls = instances.map((i) => i.url);
    // Agents alternate; each supporter goes to the other instance.
    const agentUrls = urls;
    const viewerUrls = urls.length > 1 ? [urls[1], urls[0]] : urls;
    for (let g = 0; g < generators; g += 1) {
      const kid = fork(here, ['--generator'], { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
      const kill = () => kid.kill('SIGKILL');
      running.add(kill);
      kid.once('exit', () => running.delete(kill));
      kids.push(kid);
    }
    const share = Math.ceil(sessions / generators);
    const started = performance.now();
    const opened = await Promise.all(
      kids.map((kid, g) =>
        ask(kid, {
          cmd: 'open',
          first: g * share,
          count: Math.max(0, Math.min(share, sessions - g * share)),
          concurrency,
          agentUrls,
          viewerUrls,
          // Loopback addresses of their own, so no 4-tuple runs short of ports.
          locals: [`127.0.${10 + g}.1`, `127.0.${10 + g}.2`],
        }, 'open'),
      ),
    );
    const openSeconds = (performance.now() - started) / 1000;
    const joins = opened.flatMap((o) => o.joins);
    const creates = opened.flatMap((o) => o.creates);
    const live = opened.reduce((n, o) => n + o.live, 0);
    const failures = opened.reduce((n, o) => n + o.failures, 0);
    const rssAfter = pids.map(rssKiB);

    const cpu0 = pids.map(cpuSeconds);
    await Promise.all(kids.map((kid) => ask(kid, { cmd: 'send', rate }, 'send')));
    await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
    const cpu1 = pids.map(cpuSeconds);
    const probe = await ask(kids[0], { cmd: 'probe', count: settings.probes, first: 0, agentUrls, viewerUrls, locals: ['127.0.9.1'] }, 'probe');
    const sent = await Promise.all(kids.map((kid) => ask(kid, { cmd: 'stop-send' }, 'stop-send')));
    const delivered = sent.reduce((n, s) => n + s.delivered, 0);
    const relays = sent.flatMap((s) => s.relays);
    await Promise.all(kids.map((kid) => ask(kid, { cmd: 'close' }, 'close')));

    const lastTenth = joins.filter((j) => j.at >= sessions * 0.9).map((j) => j.ms);
    const allJoins = joins.map((j) => j.ms);
    const cpu = cpu1.reduce((s, v, i) => s + v - cpu0[i], 0);
    const grow = rssAfter.map((v, i) => v - rssBefore[i]);
    return {
      mode,
      sessions,
      live,
      failures,
      openSeconds: +openSeconds.toFixed(1),
      join: { p50: +percentile(allJoins, 50).toFixed(2), p99: +percentile(allJoins, 99).toFixed(2) },
      joinLastTenth: { p50: +percentile(lastTenth, 50).toFixed(2), p99: +percentile(lastTenth, 99).toFixed(2) },
      probeJoin: { count: probe.probes.length, p50: +percentile(probe.probes, 50).toFixed(2), p99: +percentile(probe.probes, 99).toFixed(2) },
      create: { p50: +percentile(creates, 50).toFixed(2), p99: +percentile(creates, 99).toFixed(2) },
      rssKiB: { before: rssBefore, after: rssAfter },
      kibPerSession: +(grow.reduce((a, b) => a + b, 0) / live).toFixed(2),
      kibPerSessionRedis: redisPid ? +(grow[grow.length - 1] / live).toFixed(2) : 0,
      signals: delivered,
      cpuSeconds: +cpu.toFixed(2),
      cpuMicrosPerSignal: +((cpu * 1e6) / delivered).toFixed(1),
      relay: { p50: +percentile(relays, 50).toFixed(2), p99: +percentile(relays, 99).toFixed(2) },
    };
  } finally {
    // What the instances said beyond starting up (lost links, Redis errors).
    for (const [i, instance] of instances.entries()) {
      const said = instance.stderr().split('\n').filter((l) => l && !/shares its state|is reachable through Redis/.test(l));
      if (said.length) console.log(`  instance ${i} said: ${said.slice(0, 10).join(' | ')}${said.length > 10 ? ` (+${said.length - 10} lines)` : ''}`);
    }
    for (const kid of kids) kid.kill('SIGKILL');
    await Promise.all(instances.map((i) => i.stop()));
    await redis?.stop();
  }
}

async function main() {
  const settings = {
    sessions: Number(option('sessions', 10000)),
    rounds: Number(option('rounds', 1)),
    concurrency: Number(option('concurrency', 25)),
    generators: Number(option('generators', 4)),
    rate: Number(option('rate', 0.2)),
    seconds: Number(option('seconds', 10)),
    probes: Number(option('probes', 200)),
    binary: path.resolve(option('devserver', path.join(root, process.env.PALOMIR_BUILD_DIR ?? 'build', 'tools/devserver/devserver'))),
  };
  const modes = option('modes', 'redis,single').split(',');
  if (!existsSync(settings.binary)) {
    console.error(`missing ${settings.binary}; build it with: ninja -C build devserver`);
    process.exit(2);
  }
  console.log(`sessions ${settings.sessions}, ${settings.generators} generators × ${settings.concurrency} joins at a time, ` +
    `${settings.rate} signals/s per session and direction for ${settings.seconds} s`);
  for (let round = 1; round <= settings.rounds; round += 1) {
    // Alternating, so that a change in the machine's load hits both.
    const order = round % 2 ? modes : [...modes].reverse();
    for (const mode of order) {
      const load = loadavg();
      const r = await runMode(mode, settings);
      console.log(`round ${round} ${mode}: load before ${load}, after ${loadavg()}`);
      console.log(JSON.stringify(r));
    }
  }
}

if (process.argv.includes('--generator')) {
  generator();
} else {
  main().catch((error) => {
    console.error(error);
    process.exit(1);
  });
}
