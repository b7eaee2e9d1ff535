#!/usr/bin/env node
// A live session across the test network (tools/testnet: agent and viewer in
// namespaces of their own, through the TURN relay), measured on each link
// profile of tools/testnet/profiles.mjs while a window keeps moving on the
// shared screen:
//  - frame messages/s and bytes/s delivered to the viewer;
//  - change→display latency p50/p90: from moving a window to the viewer's
//    canvas showing it (polled per animation frame, so up to ~16 ms and
//    xdotool's start are included);
//  - share of frame messages at JPEG quality 42 (congested);
//  - recovery after a 5 s outage of the agent's link: from the link coming
//    back to the first frame, and to a change made at that moment shown.
// Profiles alternate round by round, the unshaped one ("clear") among them as
// the baseline of the same run; the table gives medians over the rounds and
// each profile's ratio to the baseline.
//
// With --compare-receipts each round runs twice, alternating which goes
// first: once as usual, once with the viewer's frame receipts held back, so
// that the agent paces by the data channel's buffered amount alone; a second
// table gives that variant with ratios against the first.
//
//   node bench/network-profiles.mjs [rounds=2] [seconds=15] [--compare-receipts]
// Needs root, the agent, devserver and linkwire of $PALOMIR_BUILD_DIR
// (default build/) and coturn; runs itself inside with-test-net.
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

import { insideTestNet, reRunInTestNet } from '../tests/e2e/support/session-rig.js';
import { netSkipReason, startNetRig, waitFor } from '../tests/net/support/net-rig.js';
import { PROFILES } from '../tools/testnet/profiles.mjs';

const flags = process.argv.slice(2).filter((a) => a.startsWith('--'));
const positional = process.argv.slice(2).filter((a) => !a.startsWith('--'));
const rounds = Number(positional[0] ?? 2);
const seconds = Number(positional[1] ?? 15);
const compare = flags.includes('--compare-receipts');
const ORDER = ['clear', 'thin-lossy', 'slow'];
const VARIANTS = compare ? ['receipts', 'buffer only'] : ['receipts'];

if (!insideTestNet()) {
  const reason = netSkipReason();
  if (reason) {
    console.error(reason);
    process.exit(2);
  }
  const run = reRunInTestNet([fileURLToPath(import.meta.url), String(rounds), String(seconds), ...flags], { timeout: 3600000 });
  process.stdout.write(run.stdout ?? '');
  process.stderr.write(run.stderr ?? '');
  process.exit(run.status ?? 1);
}

const quantile = (values, q) => {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

async function measure(rig, name) {
  await rig.lab.shape(PROFILES[name]);
  try {
    const before = await rig.frameCount();
    const start = Date.now();
    const dragging = rig.dragLoad({ seconds });
    const home = { x: rig.xev.x, y: rig.xev.y };
    const latencies = [];
    for (let i = 0; Date.now() - start < (seconds - 2) * 1000; i += 1) {
      const to = i % 2 === 0 ? { x: home.x, y: home.y + 180 } : home;
      latencies.push(await rig.changeToDisplay(to, { timeoutMs: 30000 }));
      await sleep(300);
    }
    await dragging;
    const elapsed = (Date.now() - start) / 1000;
    const frames = await rig.framesSince(before);

    // The outage, with the screen still; then a change at the moment the
    // link comes back.
    await rig.pictureMatches({ timeout: 60000, what: `${name}: the picture before the outage` });
    await rig.lab.linkDown();
    await sleep(5000); // the outage's length
    await rig.lab.linkUp();
    const up = Date.now();
    const backTo = { x: rig.xev.x, y: rig.xev.y === home.y ? home.y + 180 : home.y };
    await rig.changeToDisplay(backTo, { timeoutMs: 60000 });
    const first = await waitFor(async () => (await rig.tapped()).frames.find((f) => f.at > up), { timeout: 60000, interval: 20, what: 'a frame after the outage' });
    return {
      fps: frames.length / elapsed,
      kbps: frames.reduce((sum, f) => sum + f.bytes, 0) / 1024 / elapsed,
      p50: median(latencies),
      p90: quantile(latencies, 0.9),
      q42: frames.filter((f) => f.quality === 42).length / Math.max(1, frames.length),
      firstFrame: first.at - up,
      recovered: rig.lastSeenAt - up,
      samples: latencies.length,
    };
  } finally {
    await rig.lab.shape(PROFILES.clear);
  }
}

const results = Object.fromEntries(VARIANTS.map((v) => [v, Object.fromEntries(ORDER.map((name) => [name, []]))]));
for (let round = 0; round < rounds; round += 1) {
  const variants = round % 2 === 0 ? VARIANTS : [...VARIANTS].reverse();
  for (const variant of variants) {
    const rig = await startNetRig({ turn: true, seed: 3, receipts: variant === 'receipts' });
    try {
      await rig.goLive();
      await rig.pictureMatches({ timeout: 60000 });
      const order = round % 2 === 0 ? ORDER : [...ORDER].reverse();
      for (const name of order) {
        const r = await measure(rig, name);
        results[variant][name].push(r);
        console.error(`round ${round + 1} ${variant} ${name}: ${JSON.stringify(r)}`);
      }
    } finally {
      await rig.stop();
    }
  }
}

const KEYS = ['fps', 'kbps', 'p50', 'p90', 'q42', 'firstFrame', 'recovered'];
const pick = (variant, name, key) => median(results[variant][name].map((r) => r[key]));
const ratioOf = (value, base) => (base > 0 ? ` (×${(value / base).toFixed(2)})` : '');

function table(variant, baseOf) {
  console.log('| profile | frame msgs/s | KiB/s | change→display p50 | p90 | at quality 42 | outage 5 s: first frame | change shown |');
  console.log('|---|---|---|---|---|---|---|---|');
  for (const name of ORDER) {
    const v = Object.fromEntries(KEYS.map((k) => [k, pick(variant, name, k)]));
    const r = (k) => ratioOf(v[k], baseOf(name, k));
    console.log(
      `| ${PROFILES[name].title} | ${v.fps.toFixed(1)}${r('fps')} | ${v.kbps.toFixed(0)}${r('kbps')} | ` +
        `${v.p50.toFixed(0)} ms${r('p50')} | ${v.p90.toFixed(0)} ms${r('p90')} | ${(100 * v.q42).toFixed(0)} % | ` +
        `${v.firstFrame.toFixed(0)} ms | ${v.recovered.toFixed(0)} ms |`,
    );
  }
}

console.log(`\nmedians over ${rounds} round(s) of ${seconds} s each; ratios against "clear" from the same run\n`);
table('receipts', (name, k) => pick('receipts', 'clear', k));
if (compare) {
  console.log('\nthe same without the viewer\'s receipts (paced by the send buffer alone); ratios against the table above, same profile\n');
  table('buffer only', (name, k) => pick('receipts', name, k));
}
