#!/usr/bin/env node
// A live session on one machine (real agent on Xvfb, dev server, viewer in
// headless Chromium, as in tests/e2e/session-e2e.test.js), measured:
//  - latency: from a window move on the X screen to the viewer's canvas
//    showing the changed pixel (polled once per animation frame, so the
//    figure includes up to one display frame, ~16 ms, and xdotool's start);
//  - frame rate while a window is dragged continuously.
//
//   node bench/session-latency.mjs [changes=20] [dragSeconds=5]
// Needs the agent and devserver of $PALOMIR_BUILD_DIR (default build/); runs
// itself inside with-test-net.
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

import { waitFor } from '../tests/e2e/support/agent.js';
import { countFrames } from './frame-count.mjs';
import { insideTestNet, reRunInTestNet, skipReason, ROOT_COLOR, startSessionRig } from '../tests/e2e/support/session-rig.js';

const changes = Number(process.argv[2] ?? 20);
const dragSeconds = Number(process.argv[3] ?? 5);

if (!insideTestNet()) {
  const reason = skipReason();
  if (reason) {
    console.error(reason);
    process.exit(2);
  }
  const run = reRunInTestNet([fileURLToPath(import.meta.url), String(changes), String(dragSeconds)]);
  process.stdout.write(run.stdout ?? '');
  process.stderr.write(run.stderr ?? '');
  process.exit(run.status ?? 1);
}

const stats = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  const mean = sorted.reduce((s, v) => s + v, 0) / sorted.length;
  return `median ${at(0.5)} ms, mean ${mean.toFixed(1)} ms, p90 ${at(0.9)} ms, min ${sorted[0]} ms, max ${sorted.at(-1)} ms (n=${sorted.length})`;
};

const rig = await startSessionRig();
try {
  await rig.goLive();
  const A = { x: 860, y: 60 };
  const B = { x: 860, y: 420 };
  const probe = { x: B.x + rig.xev.w / 2, y: B.y + rig.xev.h / 2 };
  rig.moveXev(A.x, A.y);
  await sleep(1500);

  // Latency: the probe pixel turns white (xev arrives) or back to the root colour.
  const latencies = [];
  for (let i = 0; i < changes; i += 1) {
    const toB = i % 2 === 0;
    await rig.viewer.evaluate(({ x, y, white, root }) => {
      window.__seenAt = 0;
      const ctx = document.getElementById('screen').getContext('2d', { willReadFrequently: true });
      const check = () => {
        const [r, g, b] = ctx.getImageData(x, y, 1, 1).data;
        const hit = white ? r > 200 && g > 200 && b > 200 : Math.abs(r - root[0]) + Math.abs(g - root[1]) + Math.abs(b - root[2]) < 40;
        if (hit) window.__seenAt = Date.now();
        else requestAnimationFrame(check);
      };
      requestAnimationFrame(check);
    }, { x: probe.x, y: probe.y, white: toB, root: ROOT_COLOR });
    await sleep(100);
    const t0 = Date.now();
    rig.moveXev(toB ? B.x : A.x, toB ? B.y : A.y);
    const seen = await waitFor(() => rig.viewer.evaluate(() => window.__seenAt), { timeout: 10000, interval: 5, what: 'the change in the viewer' });
    latencies.push(seen - t0);
    await sleep(400);
  }

  // Frame rate while a window is dragged back and forth without pause.
  const before = (await rig.tapped()).frames.length;
  const start = Date.now();
  let step = 0;
  while (Date.now() - start < dragSeconds * 1000) {
    const phase = step % 80;
    const dx = phase < 40 ? phase * 8 : (80 - phase) * 8;
    rig.moveXev(480 + dx, 200 + (step % 7) * 4);
    step += 1;
    await sleep(8);
  }
  const elapsed = Date.now() - start;
  await sleep(700);
  const frames = (await rig.tapped()).frames.slice(before).filter((f) => f.at <= start + elapsed);
  const groups = countFrames(frames);
  const bytes = frames.reduce((s, f) => s + (f.bytes ?? 0), 0);

  console.log(`screen change to painted tile: ${stats(latencies)}`);
  console.log(`while dragging for ${(elapsed / 1000).toFixed(1)} s (${step} moves):`);
  console.log(`  frames per second delivered: ${(groups / (elapsed / 1000)).toFixed(1)} (${groups} frames)`);
  console.log(`  frame messages per second: ${(frames.length / (elapsed / 1000)).toFixed(1)}, ${(bytes / 1024 / (elapsed / 1000)).toFixed(0)} KiB/s, ${frames.filter((f) => f.key === 1).length} key-frame messages`);
} finally {
  await rig.stop();
}
