#!/usr/bin/env node
// Where the agent's CPU goes in a live session, by group of threads, and how
// much of it the web engine takes to send the frames over WebRTC. Every
// workload runs in variants of one session, alternating in every
// repetition:
//   as sent      the session as it is;
//   frames cut   each frame message cut to 8 bytes just before the "frames"
//                data channel (the viewer drops it and still answers with its
//                receipt), so capture, encoding, the frame channel and the
//                acknowledgements stay and the engine's WebRTC sending goes;
//   clock hidden (static only) the session clock kept but not shown: the
//                page still ticks, no pixel changes, nothing is captured.
// The variants are switched over DevTools between the measured windows; no
// DevTools client is attached while one is measured.
//
//   node bench/engine-share.mjs [--reps 3] [--scale 1] [--workloads static,line]
//
// Needs the agent and devserver of $PALOMIR_BUILD_DIR (default build/), xterm
// (and xprobe for the drag); runs itself inside with-test-net.
import { loadavg } from 'node:os';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import puppeteer from 'puppeteer-core';

import { descendants, processTable, threadsOf, TICKS_PER_SECOND } from '../tests/browser/support/process-tree.js';
import { loadedPage } from '../tests/e2e/support/agent.js';
import { startSessionRig } from '../tests/e2e/support/session-rig.js';
import { median, runInTestNet, stopWorkload, WORKLOADS, xprobe } from './workloads.mjs';

const { values: options } = parseArgs({
  options: {
    reps: { type: 'string', default: '3' },
    scale: { type: 'string', default: '1' },
    workloads: { type: 'string', default: 'static,line' },
  },
});
const reps = Number(options.reps);
const scale = Number(options.scale);
const chosen = options.workloads.split(',').filter((name) => name !== '');
for (const name of chosen) if (!WORKLOADS[name]) throw new Error(`unknown workload ${name}`);

runInTestNet(fileURLToPath(import.meta.url), { tools: ['xterm'], files: chosen.includes('drag') ? [xprobe] : [] });

const log = (line) => process.stderr.write(`${line}\n`);

const VARIANTS = {
  sent: { label: 'as sent', cut: false, hidden: false },
  cut: { label: 'frames cut', cut: true, hidden: false },
  hidden: { label: 'clock hidden', cut: false, hidden: true },
};
const variantsOf = (workload) => (workload === 'static' ? ['sent', 'cut', 'hidden'] : ['sent', 'cut']);

// Thread groups, first match wins. A process's main thread is the Qt main
// thread in the agent and the engine's main thread in its helpers.
const GROUPS = [
  ['ours', (t) => /^(capture|stream|encode|input|frame-channels|child-reaper)$/.test(t.name)],
  ['Qt main', (t, pid, agent) => t.tid === pid && pid === agent],
  ['engine main', (t, pid) => t.tid === pid],
  ['WebRTC', (t) => t.name.startsWith('WebRTC_')],
  ['network+IPC', (t) => /^(NetworkService|Chrome_IOThread|Chrome_ChildIOT)/.test(t.name)],
  ['compositing', (t) => /^(Compositor|VizCompositor|CompositorTileW)/.test(t.name)],
  ['other', () => true],
];

/** group → CPU ticks so far of the agent's tree (threads that ended are not counted). */
function groupTicks(agentPid) {
  const out = Object.fromEntries(GROUPS.map(([name]) => [name, 0]));
  for (const pid of [agentPid, ...descendants(agentPid, processTable()).map((p) => p.pid)]) {
    for (const t of threadsOf(pid) ?? []) out[GROUPS.find(([, match]) => match(t, pid, agentPid))[0]] += t.ticks;
  }
  return out;
}

// Installed once in the agent's main page: the data channel's send, cut
// while the switch is on.
function installSwitch() {
  const send = RTCDataChannel.prototype.send;
  window.__benchSwitch = { cut: false };
  RTCDataChannel.prototype.send = function (data) {
    if (window.__benchSwitch.cut && this.label === 'frames' && data instanceof ArrayBuffer) return send.call(this, data.slice(0, 8));
    return send.call(this, data);
  };
}

function applyVariant({ cut, hidden }) {
  window.__benchSwitch.cut = cut;
  document.getElementById('clock').style.visibility = hidden ? 'hidden' : '';
}

/** Runs `fn(variant)` in the agent's main page over a DevTools client attached for just that. */
async function inMainPage(port, fn, arg) {
  const browser = await puppeteer.connect({ browserURL: `http://127.0.0.1:${port}`, defaultViewport: null });
  try {
    const page = await loadedPage(browser, 'index.html');
    await page.evaluate(fn, arg);
  } finally {
    browser.disconnect();
  }
}

const results = {}; // workload → variant → [{ total, groups, msgs, kib }]
log(`engine-share: ${reps} repetitions, scale ${scale}, load average ${loadavg().map((v) => v.toFixed(2)).join(' ')}`);
const rig = await startSessionRig({ width: 1920, height: 1080 });
try {
  await rig.goLive();
  await rig.main.evaluate(installSwitch);
  rig.agent.browser.disconnect();
  for (const workload of chosen) {
    const seconds = WORKLOADS[workload].seconds * scale;
    const child = WORKLOADS[workload].start(rig.x.display, seconds * reps * 3 + 60);
    try {
      for (let rep = 0; rep < reps; rep += 1) {
        const variants = rep % 2 === 0 ? variantsOf(workload) : [...variantsOf(workload)].reverse();
        for (const name of variants) {
          await inMainPage(rig.agent.port, applyVariant, VARIANTS[name]);
          await sleep(3000); // the switch's own work is over
          const framesBefore = (await rig.tapped()).frames.length;
          const before = groupTicks(rig.agent.pid);
          await sleep(seconds * 1000);
          const after = groupTicks(rig.agent.pid);
          const messages = (await rig.tapped()).frames.slice(framesBefore);
          const groups = Object.fromEntries(GROUPS.map(([g]) => [g, (after[g] - before[g]) / TICKS_PER_SECOND]));
          const total = Object.values(groups).reduce((sum, v) => sum + v, 0);
          const kib = messages.reduce((sum, m) => sum + (m.bytes ?? 0), 0) / 1024;
          ((results[workload] ??= {})[name] ??= []).push({ total, groups, msgs: messages.length, kib });
          log(`rep ${rep + 1} ${workload} ${VARIANTS[name].label}: ${total.toFixed(2)} CPU-s, ${messages.length} messages; ${GROUPS.map(([g]) => `${g} ${groups[g].toFixed(2)}`).join(', ')}`);
        }
      }
    } finally {
      await stopWorkload(child);
    }
    await sleep(1500); // the screen settles before the next workload
  }
} finally {
  await rig.stop();
}

const fmt = (v, d = 2) => (Number.isFinite(v) ? v.toFixed(d) : 'n/a');
console.log(`\nengine-share: ${reps} repetitions (medians), workloads x${scale}, load average now ${loadavg().map((v) => v.toFixed(2)).join(' ')}`);
for (const workload of chosen) {
  const seconds = WORKLOADS[workload].seconds * scale;
  const names = variantsOf(workload);
  const of = (name, pick) => median(results[workload][name].map(pick));
  console.log(`\n${workload} (${seconds} s), CPU-s of the agent's tree by thread group`);
  console.log(`| group | ${names.map((n) => VARIANTS[n].label).join(' | ')} |`);
  console.log(`|---|${names.map(() => '---|').join('')}`);
  for (const [g] of GROUPS) console.log(`| ${g} | ${names.map((n) => fmt(of(n, (r) => r.groups[g]))).join(' | ')} |`);
  console.log(`| **total** | ${names.map((n) => fmt(of(n, (r) => r.total))).join(' | ')} |`);
  console.log(`| messages | ${names.map((n) => fmt(of(n, (r) => r.msgs), 0)).join(' | ')} |`);
  console.log(`| KiB sent | ${names.map((n) => (n === 'cut' ? 'cut' : fmt(of(n, (r) => r.kib), 0))).join(' | ')} |`);
  const sent = of('sent', (r) => r.total);
  const cut = of('cut', (r) => r.total);
  const msgs = of('sent', (r) => r.msgs);
  console.log(`the engine's WebRTC sending of the frames: ${fmt(sent - cut)} CPU-s (${fmt((100 * (sent - cut)) / sent, 0)} % of the total), ${fmt(((sent - cut) * 1000) / msgs)} ms per message`);
  if (names.includes('hidden')) {
    const hidden = of('hidden', (r) => r.total);
    console.log(`a shown clock tick: ${fmt(((sent - hidden) * 1000) / seconds)} ms of CPU; with the clock hidden ${fmt((hidden * 60) / seconds)} CPU-s per 60 s`);
  }
}
