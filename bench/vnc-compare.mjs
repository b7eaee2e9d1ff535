#!/usr/bin/env node
// The agent in a live session side by side with TigerVNC's x0vncserver, on
// the same kind of 1920 x 1080 Xvfb desktop with the same scripted
// workloads, the systems alternating in every repetition. Prints CPU-seconds
// (utime + stime of the whole process tree: the agent with its web-engine
// helpers; x0vncserver alone) and their ratios, the latency from a window
// move to the client showing it, and the agent's frames and bytes.
//
//   node bench/vnc-compare.mjs [--reps 4] [--scale 1] [--samples 20] [--baseline BUILD_DIR]
//                              [--workloads static,line,drag,flood] [--systems agent,x0vncserver]
//
// --scale multiplies the workload times (60 s static, 30 s the others).
// --baseline adds a third system: the agent of another build (for example
// an older commit's), so that before/after ratios come from the same run.
// The agent's client is the viewer in headless Chromium (its draw is hooked
// for the latency); the VNC client is vncviewer (Tight, quality level 4) on
// a second Xvfb whose pixels are polled. Needs the agent, devserver and
// xprobe of $PALOMIR_BUILD_DIR (default build/), x0vncserver, vncviewer,
// xterm; runs itself inside with-test-net.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { loadavg } from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

import { descendants, processTable, TICKS_PER_SECOND } from '../tests/browser/support/process-tree.js';
import { startX, waitFor } from '../tests/e2e/support/agent.js';
import { ROOT_COLOR, startSessionRig } from '../tests/e2e/support/session-rig.js';
import { countFrames } from './frame-count.mjs';
import { median, runInTestNet, spawnQuiet, stopWorkload, WORKLOADS, xprobe } from './workloads.mjs';

const { values: options } = parseArgs({
  options: {
    reps: { type: 'string', default: '4' },
    scale: { type: 'string', default: '1' },
    samples: { type: 'string', default: '20' },
    baseline: { type: 'string' },
    workloads: { type: 'string', default: 'static,line,drag,flood' },
    systems: { type: 'string', default: 'agent,x0vncserver,baseline' },
  },
});
const reps = Number(options.reps);
const scale = Number(options.scale);
const samples = Number(options.samples);

runInTestNet(fileURLToPath(import.meta.url), { tools: ['x0vncserver', 'vncviewer', 'xterm'], files: [xprobe], hours: 4 });

const WIDTH = 1920;
const HEIGHT = 1080;
const rootHex = ROOT_COLOR.map((c) => c.toString(16).padStart(2, '0')).join('');
const log = (line) => process.stderr.write(`${line}\n`);

/** utime + stime of `pid` and all its descendants, in seconds. */
function treeCpu(pid) {
  const table = processTable();
  const ticks = (table.get(pid)?.ticks ?? 0) + descendants(pid, table).reduce((sum, p) => sum + p.ticks, 0);
  return ticks / TICKS_PER_SECOND;
}

function lines(child) {
  const queue = [];
  let wake = null;
  let buffer = '';
  child.stdout.on('data', (d) => {
    buffer += String(d);
    let at;
    while ((at = buffer.indexOf('\n')) >= 0) {
      queue.push(buffer.slice(0, at));
      buffer = buffer.slice(at + 1);
      wake?.();
    }
  });
  child.on('exit', () => wake?.());
  return async (timeout = 10000) => {
    const end = Date.now() + timeout;
    while (queue.length === 0) {
      if (child.exitCode !== null || Date.now() > end) throw new Error('no line from the helper');
      await new Promise((resolve) => {
        wake = resolve;
        setTimeout(resolve, 200);
      });
      wake = null;
    }
    return queue.shift();
  };
}

/** The same desktop on every server: root colour, a note and an xev window, as the session rig has. */
function furnish(display, children) {
  execFileSync('xsetroot', ['-display', display, '-solid', `#${rootHex}`]);
  children.push(spawnQuiet('xmessage', ['-display', display, '-geometry', '+560+520', '-bg', '#f4e3b5', '-fg', '#222222', 'Palomir e2e: a window to compare the picture by']));
  children.push(spawnQuiet('xev', ['-display', display, '-geometry', '360x260+760+120', '-name', 'e2e-target']));
}

async function runWorkload(system, name) {
  const { seconds: base, start } = WORKLOADS[name];
  const seconds = base * scale;
  const child = start(system.display, seconds);
  await sleep(1000); // the workload is up
  const framesBefore = system.tapped ? (await system.tapped()).length : 0;
  const cpu0 = treeCpu(system.pid);
  const t0 = Date.now();
  await sleep(seconds * 1000);
  const cpu = treeCpu(system.pid) - cpu0;
  const elapsed = (Date.now() - t0) / 1000;
  try {
    process.kill(system.pid, 0);
  } catch {
    throw new Error(`${system.name} (pid ${system.pid}) is gone: its CPU cannot be measured`);
  }
  let frames = null;
  if (system.tapped) {
    const tapped = (await system.tapped()).slice(framesBefore).filter((f) => f.at <= t0 + elapsed * 1000);
    frames = { fps: countFrames(tapped) / elapsed, kibps: tapped.reduce((s, f) => s + (f.bytes ?? 0), 0) / 1024 / elapsed };
  }
  await stopWorkload(child);
  await sleep(1500); // the screen settles before the next workload
  return { cpu, elapsed, frames };
}

// A 48 x 48 white window moved between A and B; the probe pixel is B's centre.
const A = { x: 300, y: 700 };
const B = { x: 1500, y: 700 };
const PROBE = { x: B.x + 24, y: B.y + 24 };

async function latency(system) {
  const mover = spawn(xprobe, ['mover', system.display, String(A.x), String(A.y), '48'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const next = lines(mover);
  try {
    await next();
    await sleep(1500);
    const values = [];
    for (let i = 0; i < samples; i += 1) {
      const toB = i % 2 === 0;
      const target = toB ? B : A;
      const colour = toB ? 'ffffff' : rootHex;
      const armed = await system.arm(colour);
      mover.stdin.write(`${target.x} ${target.y}\n`);
      const t0 = Number(await next());
      const seen = await armed();
      if (Number.isFinite(seen)) values.push(seen - t0);
      // A fixed pause after each sample locks the samples to anything the
      // measured side does once a second (the agent's session clock): the
      // sample loop then settles where each third move lands just after a
      // clock frame and waits out its capture interval. Random pauses of up
      // to a second spread the moves evenly over the second.
      await sleep(300 + Math.random() * 1000);
    }
    return values;
  } finally {
    mover.stdin.end();
    mover.kill('SIGTERM');
  }
}

async function startAgentSystem(name, agentBinary) {
  const rig = await startSessionRig({ width: WIDTH, height: HEIGHT, agentBinary });
  try {
    await rig.goLive();
  } catch (error) {
    await rig.stop();
    throw error;
  }
  // A customer's agent has no DevTools client. The rig's client only drives
  // the join; left attached it added about 4 % to the terminal line's figure.
  rig.agent.browser.disconnect();
  // The viewer's draw, hooked: the time a drawn tile first shows the probe colour.
  await rig.viewer.evaluate(({ x, y }) => {
    const canvas = document.getElementById('screen');
    const draw = CanvasRenderingContext2D.prototype.drawImage;
    window.__probe = null;
    CanvasRenderingContext2D.prototype.drawImage = function (image, dx, dy, ...rest) {
      draw.call(this, image, dx, dy, ...rest);
      const p = window.__probe;
      if (!p || p.seenAt || this.canvas !== canvas) return;
      if (x < dx || y < dy || x >= dx + image.width || y >= dy + image.height) return;
      const [r, g, b] = this.getImageData(x, y, 1, 1).data;
      if (Math.abs(r - p.rgb[0]) + Math.abs(g - p.rgb[1]) + Math.abs(b - p.rgb[2]) < 60) p.seenAt = Date.now();
    };
  }, PROBE);
  return {
    name,
    display: rig.x.display,
    pid: rig.agent.pid,
    tapped: async () => (await rig.tapped()).frames,
    async arm(colour) {
      const rgb = [0, 2, 4].map((i) => parseInt(colour.slice(i, i + 2), 16));
      await rig.viewer.evaluate((value) => {
        window.__probe = { rgb: value, seenAt: 0 };
      }, rgb);
      return () =>
        waitFor(() => rig.viewer.evaluate(() => window.__probe.seenAt), { timeout: 10000, interval: 5, what: 'the probe in the viewer' }).catch(() => NaN);
    },
    stop: () => rig.stop(),
  };
}

async function startVncSystem() {
  const children = [];
  const server = await startX({ width: WIDTH, height: HEIGHT });
  const viewer = await startX({ width: WIDTH, height: HEIGHT });
  try {
    furnish(server.display, children);
    const port = 5900 + (process.pid % 1000);
    // Debian's x0vncserver is a Perl wrapper that daemonizes X0tigervnc; the
    // server itself is run here, so that its own CPU is what gets counted.
    const binary = existsSync('/usr/bin/X0tigervnc') ? '/usr/bin/X0tigervnc' : 'x0vncserver';
    const vnc = spawnQuiet(binary, ['-display', server.display, '-rfbport', String(port), '-SecurityTypes', 'None', '-localhost=1']);
    children.push(vnc);
    await sleep(1000);
    children.push(
      spawnQuiet('vncviewer', ['-display', viewer.display, '-FullScreen=1', '-AutoSelect=0', '-PreferredEncoding=Tight', '-QualityLevel=4', '-Shared=1', `127.0.0.1::${port}`]),
    );
    // The viewer shows the desktop once the root colour is where the note is not.
    const ready = spawn(xprobe, ['watch', viewer.display, '20', '20', rootHex, '20000'], { stdio: ['ignore', 'pipe', 'inherit'] });
    const read = lines(ready);
    await read();
    if ((await read(25000)) === 'timeout') throw new Error('vncviewer never showed the desktop');
    return {
      name: 'x0vncserver',
      display: server.display,
      pid: vnc.pid,
      tapped: null,
      async arm(colour) {
        const watcher = spawn(xprobe, ['watch', viewer.display, String(PROBE.x), String(PROBE.y), colour, '10000'], { stdio: ['ignore', 'pipe', 'inherit'] });
        const next = lines(watcher);
        await next();
        return async () => {
          const line = await next(12000).catch(() => 'timeout');
          return line === 'timeout' ? NaN : Number(line);
        };
      },
      async stop() {
        for (const child of children) if (child.exitCode === null) child.kill('SIGTERM');
        await server.stop();
        await viewer.stop();
      },
    };
  } catch (error) {
    for (const child of children) if (child.exitCode === null) child.kill('SIGTERM');
    await server.stop();
    await viewer.stop();
    throw error;
  }
}

const ALL_SYSTEMS = [
  { name: 'agent', start: () => startAgentSystem('agent') },
  { name: 'x0vncserver', start: () => startVncSystem() },
];
if (options.baseline) {
  ALL_SYSTEMS.push({ name: 'baseline', start: () => startAgentSystem('baseline', path.join(options.baseline, 'src/shell/agent')) });
}
// Narrowing the run (--workloads '' measures the latency alone).
const chosenWorkloads = options.workloads.split(',').filter((name) => name !== '');
for (const name of chosenWorkloads) if (!WORKLOADS[name]) throw new Error(`unknown workload ${name}`);
const SYSTEMS = ALL_SYSTEMS.filter((s) => options.systems.split(',').includes(s.name));

const empty = () => ({ cpu: {}, frames: {}, latency: [] });
const results = Object.fromEntries(ALL_SYSTEMS.map((s) => [s.name, empty()]));
log(`vnc-compare: ${reps} repetitions, scale ${scale}, load average ${loadavg().map((v) => v.toFixed(2)).join(' ')}`);
for (let rep = 0; rep < reps; rep += 1) {
  const order = rep % 2 === 0 ? SYSTEMS : [...SYSTEMS].reverse();
  for (const entry of order) {
    log(`rep ${rep + 1}: ${entry.name}`);
    const system = await entry.start();
    try {
      await sleep(2000);
      for (const name of chosenWorkloads) {
        const r = await runWorkload(system, name);
        (results[entry.name].cpu[name] ??= []).push(r.cpu);
        if (r.frames) (results[entry.name].frames[name] ??= []).push(r.frames);
        log(`  ${name}: ${r.cpu.toFixed(2)} CPU-s in ${r.elapsed.toFixed(1)} s${r.frames ? `, ${r.frames.fps.toFixed(1)} frames/s, ${r.frames.kibps.toFixed(0)} KiB/s` : ''}`);
      }
      const values = await latency(system);
      results[entry.name].latency.push(...values);
      log(`  latency: ${values.length} samples, ms: ${values.map((v) => v.toFixed(0)).join(' ')}`);
    } finally {
      await system.stop();
    }
  }
}

// A system left out of the run (--systems) has no samples: n/a, not a crash.
const p90 = (v = []) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length === 0 ? NaN : s[Math.min(s.length - 1, Math.floor(0.9 * s.length))];
};
const fmt = (v, d = 2) => (Number.isFinite(v) ? v.toFixed(d) : 'n/a');
const agent = results.agent;
const vnc = results.x0vncserver;
const base = SYSTEMS.some((s) => s.name === 'baseline') ? results.baseline : null;
console.log(`\nvnc-compare: ${reps} repetitions (medians), workloads x${scale}, load average now ${loadavg().map((v) => v.toFixed(2)).join(' ')}`);
console.log(`| workload | agent CPU-s | x0vncserver CPU-s | agent / x0vnc |${base ? ' baseline CPU-s | agent / baseline |' : ''}`);
console.log(`|---|---|---|---|${base ? '---|---|' : ''}`);
for (const name of chosenWorkloads) {
  const a = median(agent.cpu[name]);
  const v = median(vnc.cpu[name]);
  const b = base ? median(base.cpu[name]) : NaN;
  console.log(`| ${name} (${WORKLOADS[name].seconds * scale} s) | ${fmt(a)} | ${fmt(v)} | ${fmt(a / v)}× |${base ? ` ${fmt(b)} | ${fmt(a / b)}× |` : ''}`);
}
for (const [label, r] of [['agent', agent], ['x0vncserver', vnc], ...(base ? [['baseline', base]] : [])]) {
  console.log(`latency ${label}: median ${fmt(median(r.latency), 1)} ms, p90 ${fmt(p90(r.latency), 1)} ms (n=${r.latency.length})`);
}
console.log(`latency agent / x0vnc: median ${fmt(median(agent.latency) / median(vnc.latency))}×, p90 ${fmt(p90(agent.latency) / p90(vnc.latency))}×`);
if (base) console.log(`latency agent / baseline: median ${fmt(median(agent.latency) / median(base.latency))}×, p90 ${fmt(p90(agent.latency) / p90(base.latency))}×`);
for (const [label, r] of [['agent', agent], ...(base ? [['baseline', base]] : [])]) {
  for (const name of Object.keys(r.frames)) {
    const f = r.frames[name];
    console.log(`${label} ${name}: ${fmt(median(f.map((x) => x.fps)), 1)} frames/s, ${fmt(median(f.map((x) => x.kibps)), 0)} KiB/s`);
  }
}
if (agent.cpu.static) console.log(`static agent CPU per 60 s: ${fmt((median(agent.cpu.static) / (60 * scale)) * 60)} CPU-s (goal <= 0.5)`);
