#!/usr/bin/env node
// The same live session on GNOME's Wayland (headless mutter, the agent on its
// mutter backends; tests/e2e/support/gnome-rig.js) and on X11 (Xvfb, the
// agent on its X11 backends; session-rig.js), alternated in one run:
//  - CPU of a still live share: the agent's user+system time over a quiet
//    window, and the display server's (mutter with its PipeWire and
//    WirePlumber, or Xvfb) beside it;
//  - latency from a change on the screen to the viewer's canvas showing it
//    (polled once per animation frame, so up to ~16 ms of it is the poll).
//    The change on Wayland: the test client repaints a 360 × 260 rectangle
//    (a line on its stdin); on X11: xev's 360 × 260 window moved by
//    xdotool (a process start, a few ms, is inside the figure).
//
//   node bench/wayland-vs-x11.mjs [rounds=2] [changes=20] [quietSeconds=10]
// Runs itself inside with-test-net.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

import { waitFor } from '../tests/e2e/support/agent.js';
import { gnomeSkipReason, startGnomeRig } from '../tests/e2e/support/gnome-rig.js';
import { insideTestNet, reRunInTestNet, ROOT_COLOR, startSessionRig } from '../tests/e2e/support/session-rig.js';
import { descendants } from '../tests/browser/support/process-tree.js';

const rounds = Number(process.argv[2] ?? 2);
const changes = Number(process.argv[3] ?? 20);
const quietSeconds = Number(process.argv[4] ?? 10);

if (!insideTestNet()) {
  const reason = gnomeSkipReason();
  if (reason) {
    console.error(reason);
    process.exit(2);
  }
  const run = reRunInTestNet([fileURLToPath(import.meta.url), String(rounds), String(changes), String(quietSeconds)], { timeout: 1800000 });
  process.stdout.write(run.stdout ?? '');
  process.stderr.write(run.stderr ?? '');
  process.exit(run.status ?? 1);
}

const TICK = 100; // clock ticks per second (sysconf(_SC_CLK_TCK) on Linux)
const cpuTicks = (pid) => {
  try {
    const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /, '').split(' ');
    return Number(fields[11]) + Number(fields[12]); // utime + stime
  } catch {
    return 0;
  }
};
const cpuOf = (pids) => pids.reduce((sum, pid) => sum + cpuTicks(pid), 0);
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};
const pct = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};

// Waits until the viewer's canvas shows `rgb` at x,y; answers when (Date.now()).
async function armProbe(viewer, x, y, rgb) {
  await viewer.evaluate(({ x, y, rgb }) => {
    window.__seenAt = 0;
    const ctx = document.getElementById('screen').getContext('2d', { willReadFrequently: true });
    const check = () => {
      const [r, g, b] = ctx.getImageData(x, y, 1, 1).data;
      if (Math.abs(r - rgb[0]) + Math.abs(g - rgb[1]) + Math.abs(b - rgb[2]) < 40) window.__seenAt = Date.now();
      else requestAnimationFrame(check);
    };
    requestAnimationFrame(check);
  }, { x, y, rgb });
}

async function measure(kind) {
  const width = 1280;
  const height = 720;
  const rig = kind === 'wayland' ? await startGnomeRig({ width, height }) : await startSessionRig({ width, height });
  try {
    await rig.goLive();
    const latencies = [];
    const WHITE = [255, 255, 255];
    let probe;
    let change;
    if (kind === 'wayland') {
      const box = { x: 860, y: 420, w: 360, h: 260 };
      probe = { x: box.x + box.w / 2, y: box.y + box.h / 2 };
      change = async (on) => rig.paint(box.x, box.y, box.w, box.h, on ? WHITE : rig.background);
    } else {
      const A = { x: 860, y: 60 };
      const B = { x: 860, y: 420 };
      probe = { x: B.x + rig.xev.w / 2, y: B.y + rig.xev.h / 2 };
      rig.moveXev(A.x, A.y);
      change = async (on) => rig.moveXev(on ? B.x : A.x, on ? B.y : A.y);
    }
    const off = kind === 'wayland' ? rig.background : ROOT_COLOR;
    await sleep(1500);
    for (let i = 0; i < changes; i += 1) {
      const on = i % 2 === 0;
      await armProbe(rig.viewer, probe.x, probe.y, on ? WHITE : off);
      const t0 = Date.now();
      await change(on);
      const seen = await waitFor(() => rig.viewer.evaluate(() => window.__seenAt), { timeout: 10000, interval: 5, what: 'the change in the viewer' });
      latencies.push(seen - t0);
      await sleep(300);
    }

    // A still share: nothing changes on the screen for quietSeconds.
    await sleep(1000);
    const server = kind === 'wayland' ? descendants(rig.session.pid).map((d) => d.pid) : [rig.x.pid];
    const agent = [rig.agent.pid];
    const a0 = cpuOf(agent);
    const s0 = cpuOf(server);
    const started = Date.now();
    await sleep(quietSeconds * 1000);
    const seconds = (Date.now() - started) / 1000;
    const agentCpu = ((cpuOf(agent) - a0) / TICK / seconds) * 100;
    const serverCpu = ((cpuOf(server) - s0) / TICK / seconds) * 100;
    return { kind, latencies, agentCpu, serverCpu };
  } finally {
    await rig.stop();
  }
}

const results = { x11: [], wayland: [] };
for (let r = 0; r < rounds; r += 1) {
  // Alternating which goes first.
  for (const kind of r % 2 === 0 ? ['x11', 'wayland'] : ['wayland', 'x11']) {
    const m = await measure(kind);
    results[kind].push(m);
    console.log(`round ${r + 1} ${kind}: latency median ${median(m.latencies)} ms (p90 ${pct(m.latencies, 0.9)}), still-share CPU agent ${m.agentCpu.toFixed(2)} %, display server ${m.serverCpu.toFixed(2)} %`);
  }
}
const all = (kind, f) => results[kind].flatMap(f);
const mean = (values) => values.reduce((s, v) => s + v, 0) / values.length;
const summary = {};
for (const kind of ['x11', 'wayland']) {
  const lat = all(kind, (m) => m.latencies);
  summary[kind] = {
    median: median(lat),
    p90: pct(lat, 0.9),
    agentCpu: mean(results[kind].map((m) => m.agentCpu)),
    serverCpu: mean(results[kind].map((m) => m.serverCpu)),
  };
  console.log(`${kind}: change→viewer median ${summary[kind].median} ms, p90 ${summary[kind].p90} ms (n=${lat.length}); still share: agent ${summary[kind].agentCpu.toFixed(2)} % CPU, display server ${summary[kind].serverCpu.toFixed(2)} %`);
}
const ratio = (a, b) => (b > 0 ? (a / b).toFixed(2) : a > 0 ? '∞' : '1.00 (both 0)');
console.log(`wayland/x11: still-share agent CPU ${ratio(summary.wayland.agentCpu, summary.x11.agentCpu)}×, with the display server ${ratio(summary.wayland.agentCpu + summary.wayland.serverCpu, summary.x11.agentCpu + summary.x11.serverCpu)}×; median latency ${ratio(summary.wayland.median, summary.x11.median)}×`);
