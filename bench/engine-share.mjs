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
//                page still ticks, no pixel changes, nothing is captured;
//   clock held   (static only) the clock's text not changed at all: the page
//                does nothing, what is left is a live session's floor.
// The workload "ops" (20 s, always run last) prices single operations of
// the engine on that held page, each done 10 times a second from the page:
//   bridge calls    frame_ack, the bridge round trip every frame costs;
//   8-byte sends    a message on "frames", answered by the viewer's receipt;
//   15 KB sends     the same with 15,000 bytes, a terminal line's frame.
// Its messages are not the relay's, so the viewer's receipts no longer match
// the relay's count afterwards: nothing that sends frames may follow it.
// The variants are switched over DevTools between the measured windows; no
// DevTools client is attached while one is measured.
//
//   node bench/engine-share.mjs [--reps 3] [--scale 1] [--workloads static,line,ops]
//
// Needs the agent and devserver of $PALOMIR_BUILD_DIR (default build/), xterm
// (and xprobe for the drag); runs itself inside with-test-net.
import { loadavg } from 'node:os';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import puppeteer from 'puppeteer-core';

import { descendants, processTable, threadsOf } from '../tests/browser/support/process-tree.js';
import { loadedPage } from '../tests/e2e/support/agent.js';
import { startSessionRig } from '../tests/e2e/support/session-rig.js';
import { median, runInTestNet, stopWorkload, WORKLOADS, xprobe } from './workloads.mjs';

const { values: options } = parseArgs({
  options: {
    reps: { type: 'string', default: '3' },
    scale: { type: 'string', default: '1' },
    workloads: { type: 'string', default: 'static,line,ops' },
  },
});
const reps = Number(options.reps);
const scale = Number(options.scale);
// Operations per second and the window of the "ops" workload (at scale 1).
const OPS_PER_SECOND = 10;
const OPS = { seconds: 20, start: () => null };
const workloadOf = (name) => (name === 'ops' ? OPS : WORKLOADS[name]);
const named = options.workloads.split(',').filter((name) => name !== '');
for (const name of named) if (!workloadOf(name)) throw new Error(`unknown workload ${name}`);
const chosen = [...named.filter((name) => name !== 'ops'), ...named.filter((name) => name === 'ops')];

runInTestNet(fileURLToPath(import.meta.url), { tools: ['xterm'], files: chosen.includes('drag') ? [xprobe] : [] });

const log = (line) => process.stderr.write(`${line}\n`);

const VARIANTS = {
  sent: { label: 'as sent' },
  cut: { label: 'frames cut', cut: true },
  hidden: { label: 'clock hidden', hidden: true },
  held: { label: 'clock held', held: true },
  acks: { label: 'bridge calls', held: true, op: 'ack' },
  tiny: { label: '8-byte sends', held: true, op: 'send', bytes: 8 },
  big: { label: '15 KB sends', held: true, op: 'send', bytes: 15000 },
};
const variantsOf = (workload) =>
  workload === 'static' ? ['sent', 'cut', 'hidden', 'held'] : workload === 'ops' ? ['held', 'acks', 'tiny', 'big'] : ['sent', 'cut'];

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

/** "pid/tid" → { group, cpu (seconds so far) } for every thread of the agent's tree. */
function threadCpu(agentPid) {
  const out = new Map();
  for (const pid of [agentPid, ...descendants(agentPid, processTable()).map((p) => p.pid)]) {
    for (const t of threadsOf(pid) ?? []) out.set(`${pid}/${t.tid}`, { group: GROUPS.find(([, match]) => match(t, pid, agentPid))[0], cpu: t.cpu });
  }
  return out;
}

/** group → CPU-seconds between two threadCpu() readings (a thread that ended meanwhile is not counted). */
function groupCpu(before, after) {
  const out = Object.fromEntries(GROUPS.map(([name]) => [name, 0]));
  for (const [id, { group, cpu }] of after) out[group] += cpu - (before.get(id)?.cpu ?? 0);
  return out;
}

// Installed once in the agent's main page: the data channel's send, cut
// while the switch says so (and the "frames" channel kept for the
// operations), and the clock's text, held while the switch says so.
function installSwitch() {
  const send = RTCDataChannel.prototype.send;
  const bench = { cut: false, held: false, frames: null, loop: null, stamps: [] };
  window.__benchSwitch = bench;
  RTCDataChannel.prototype.send = function (data) {
    if (this.label === 'frames') bench.frames = this;
    if (bench.cut && this.label === 'frames' && data instanceof ArrayBuffer) return send.call(this, data.slice(0, 8));
    return send.call(this, data);
  };
  const clock = document.getElementById('clock');
  const text = Object.getOwnPropertyDescriptor(Node.prototype, 'textContent');
  Object.defineProperty(clock, 'textContent', {
    get() {
      return text.get.call(this);
    },
    set(value) {
      if (!bench.held) text.set.call(this, value);
    },
  });
}

async function applyVariant({ cut = false, hidden = false, held = false, op = null, bytes = 0 }, perSecond) {
  const bench = window.__benchSwitch;
  Object.assign(bench, { cut, held });
  document.getElementById('clock').style.visibility = hidden ? 'hidden' : '';
  clearInterval(bench.loop);
  const { invoke } = await import('./shell.js');
  const once = { ack: () => invoke('frame_ack', { congested: false }), send: () => bench.frames.send(new ArrayBuffer(bytes)) }[op];
  if (!once) return;
  if (op === 'send' && bench.frames?.readyState !== 'open') throw new Error('no open "frames" channel to send on');
  bench.stamps = [];
  bench.loop = setInterval(() => {
    once();
    bench.stamps.push(Date.now());
  }, 1000 / perSecond);
}

/** Runs `fn(...args)` in the agent's main page over a DevTools client attached for just that. */
async function inMainPage(port, fn, ...args) {
  const browser = await puppeteer.connect({ browserURL: `http://127.0.0.1:${port}`, defaultViewport: null });
  try {
    const page = await loadedPage(browser, 'index.html');
    return await page.evaluate(fn, ...args);
  } finally {
    browser.disconnect();
  }
}

const results = {}; // workload → variant → [{ total, groups, msgs, kib, ops }]
log(`engine-share: ${reps} repetitions, scale ${scale}, load average ${loadavg().map((v) => v.toFixed(2)).join(' ')}`);
const rig = await startSessionRig({ width: 1920, height: 1080 });
try {
  await rig.goLive();
  await rig.main.evaluate(installSwitch);
  rig.agent.browser.disconnect();
  for (const workload of chosen) {
    const seconds = workloadOf(workload).seconds * scale;
    const child = workloadOf(workload).start(rig.x.display, seconds * reps * variantsOf(workload).length + 60);
    try {
      for (let rep = 0; rep < reps; rep += 1) {
        const variants = rep % 2 === 0 ? variantsOf(workload) : [...variantsOf(workload)].reverse();
        for (const name of variants) {
          await inMainPage(rig.agent.port, applyVariant, VARIANTS[name], OPS_PER_SECOND);
          await sleep(3000); // the switch's own work is over
          const framesBefore = (await rig.tapped()).frames.length;
          const t0 = Date.now();
          const before = threadCpu(rig.agent.pid);
          await sleep(seconds * 1000);
          const after = threadCpu(rig.agent.pid);
          const t1 = Date.now();
          // Counted by their stamps afterwards: a DevTools client attached
          // just before the window would be measured with it.
          const ops = VARIANTS[name].op
            ? await inMainPage(rig.agent.port, (from, to) => window.__benchSwitch.stamps.filter((t) => t >= from && t < to).length, t0, t1)
            : 0;
          const messages = (await rig.tapped()).frames.slice(framesBefore);
          const groups = groupCpu(before, after);
          const total = Object.values(groups).reduce((sum, v) => sum + v, 0);
          const kib = messages.reduce((sum, m) => sum + (m.bytes ?? 0), 0) / 1024;
          ((results[workload] ??= {})[name] ??= []).push({ total, groups, msgs: messages.length, kib, ops });
          log(`rep ${rep + 1} ${workload} ${VARIANTS[name].label}: ${total.toFixed(3)} CPU-s, ${messages.length} messages, ${ops} operations; ${GROUPS.map(([g]) => `${g} ${groups[g].toFixed(3)}`).join(', ')}`);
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
  const seconds = workloadOf(workload).seconds * scale;
  const names = variantsOf(workload);
  const of = (name, pick) => median(results[workload][name].map(pick));
  console.log(`\n${workload} (${seconds} s), CPU-s of the agent's tree by thread group`);
  console.log(`| group | ${names.map((n) => VARIANTS[n].label).join(' | ')} |`);
  console.log(`|---|${names.map(() => '---|').join('')}`);
  for (const [g] of GROUPS) console.log(`| ${g} | ${names.map((n) => fmt(of(n, (r) => r.groups[g]))).join(' | ')} |`);
  console.log(`| **total** | ${names.map((n) => fmt(of(n, (r) => r.total))).join(' | ')} |`);
  console.log(`| messages | ${names.map((n) => fmt(of(n, (r) => r.msgs), 0)).join(' | ')} |`);
  console.log(`| KiB sent | ${names.map((n) => (n === 'cut' ? 'cut' : fmt(of(n, (r) => r.kib), 0))).join(' | ')} |`);
  if (workload === 'ops') {
    const held = of('held', (r) => r.total);
    console.log(`a live session's floor (clock held): ${fmt((held * 60) / seconds)} CPU-s per 60 s`);
    for (const name of names.filter((n) => VARIANTS[n].op)) {
      const each = median(results[workload][name].map((r) => (r.ops > 0 ? ((r.total - held) * 1000) / r.ops : NaN)));
      console.log(`${VARIANTS[name].label}: ${fmt(each)} ms of CPU each (${fmt(of(name, (r) => r.ops), 0)} in ${seconds} s)`);
    }
    continue;
  }
  const sent = of('sent', (r) => r.total);
  const cut = of('cut', (r) => r.total);
  const msgs = of('sent', (r) => r.msgs);
  console.log(`the engine's WebRTC sending of the frames: ${fmt(sent - cut)} CPU-s (${fmt((100 * (sent - cut)) / sent, 0)} % of the total), ${fmt(((sent - cut) * 1000) / msgs)} ms per message`);
  if (names.includes('hidden')) {
    const hidden = of('hidden', (r) => r.total);
    const held = of('held', (r) => r.total);
    console.log(`a shown clock tick: ${fmt(((sent - hidden) * 1000) / seconds)} ms of CPU; with the clock hidden ${fmt((hidden * 60) / seconds)} CPU-s per 60 s`);
    console.log(`a hidden clock tick: ${fmt(((hidden - held) * 1000) / seconds)} ms of CPU; with the clock held ${fmt((held * 60) / seconds)} CPU-s per 60 s`);
  }
}
