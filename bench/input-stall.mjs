#!/usr/bin/env node
// The agent's main thread while the supporter's text is being typed: a live
// session on one machine (real agent on Xvfb, dev server, viewer in headless
// Chromium, as in tests/e2e/session-e2e.test.js), measured in rounds that
// alternate between
//   A  an idle live session (the baseline), and
//   B  a live session typing one text of 10,000 mixed Hangul/ASCII
//      characters, sent by the viewer as one "text" event;
// and in each round:
//  - stall: the longest round trip of a native command (get_frame_metrics,
//    one every 20 ms from the main page) over a few seconds: commands run on
//    the main thread one at a time, so a blocked main thread shows here;
//  - end: from the "즉시 종료" click to the answer of a command issued right
//    after it, which the shell answers after stop_stream (calls are answered
//    in order), so an upper bound of the click-to-stop_stream delay;
//  - in B also: how long key presses still reached the X client after the
//    click, how many characters had been typed, and whether the keymap was
//    back as before.
//
//   node bench/input-stall.mjs [rounds=2] [probeSeconds=4]
// Needs the agent and devserver of $PALOMIR_BUILD_DIR (default build/);
// runs itself inside with-test-net.
import { execFileSync } from 'node:child_process';
import { loadavg } from 'node:os';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

import { waitFor } from '../tests/e2e/support/agent.js';
import { insideTestNet, reRunInTestNet, skipReason, startSessionRig } from '../tests/e2e/support/session-rig.js';

const rounds = Number(process.argv[2] ?? 2);
const probeSeconds = Number(process.argv[3] ?? 4);
const TEXT_LENGTH = 10000;

if (!insideTestNet()) {
  const reason = skipReason();
  if (reason) {
    console.error(reason);
    process.exit(2);
  }
  const run = reRunInTestNet([fileURLToPath(import.meta.url), String(rounds), String(probeSeconds)], { timeout: 1500000 });
  process.stdout.write(run.stdout ?? '');
  process.stderr.write(run.stderr ?? '');
  process.exit(run.status ?? 1);
}

// Words of Hangul syllables spread over the whole block (so the typer keeps
// borrowing key codes) between ASCII words; exactly TEXT_LENGTH characters.
function mixedText() {
  let seed = 12345;
  const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648);
  const ascii = ['hello', 'World', 'palomir', 'x=1;', 'ok?', '2024'];
  let out = '';
  while ([...out].length < TEXT_LENGTH) {
    const n = 2 + (next() % 5);
    for (let i = 0; i < n; i += 1) out += String.fromCodePoint(0xac00 + (next() % 11172));
    out += ` ${ascii[next() % ascii.length]} `;
  }
  return [...out].slice(0, TEXT_LENGTH).join('');
}

const keymap = (rig) => execFileSync('xmodmap', ['-display', rig.x.display, '-pke'], { encoding: 'utf8' });
const keyPresses = (rig) => (rig.xevOutput().match(/KeyPress event/g) ?? []).length;

/** Round trips of get_frame_metrics, one every 20 ms for `seconds`; returns their times in ms. */
function probeStalls(rig, seconds) {
  return rig.main.evaluate(async (ms) => {
    const shell = await import('./shell.js');
    const times = [];
    const end = performance.now() + ms;
    while (performance.now() < end) {
      const t0 = performance.now();
      await shell.invoke('get_frame_metrics');
      times.push(performance.now() - t0);
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    return times;
  }, seconds * 1000);
}

/** Clicks "즉시 종료" in the page; ms until a command issued after it is answered. */
function clickEnd(rig) {
  return rig.main.evaluate(async () => {
    const shell = await import('./shell.js');
    const button = [...document.querySelectorAll('#actions button')].find((b) => b.textContent === '즉시 종료');
    const t0 = performance.now();
    button.click();
    await shell.invoke('get_frame_metrics');
    return performance.now() - t0;
  });
}

async function round(rig, typing, first) {
  // A fresh session (the previous round ended it), joined from a fresh viewer page.
  if (!first) await rig.viewer.reload();
  await rig.goLive();
  execFileSync('xdotool', ['windowfocus', '--sync', rig.xevWindow], { env: rig.env });
  const before = keymap(rig);
  const pressesBefore = keyPresses(rig);
  const result = { typing };
  if (typing) {
    await rig.viewer.evaluate((text) => {
      window.__dataChannels.input.send(JSON.stringify({ type: 'text', text }));
    }, mixedText());
    await waitFor(() => keyPresses(rig) - pressesBefore > 50, { timeout: 20000, what: 'typing to begin' });
  }
  const stalls = await probeStalls(rig, probeSeconds);
  const sorted = [...stalls].sort((a, b) => a - b);
  result.maxStall = sorted.at(-1);
  result.p99Stall = sorted[Math.floor(sorted.length * 0.99)];
  result.p50Stall = sorted[Math.floor(sorted.length * 0.5)];
  result.over50 = sorted.filter((t) => t > 50).length;
  result.probes = sorted.length;
  const clickedAt = Date.now();
  const pressesAtClick = keyPresses(rig);
  result.end = await clickEnd(rig);
  if (typing) {
    // Key presses still arriving after the click, and the keymap coming back:
    // watched until it is back and a second has passed without a key press.
    let last = pressesAtClick;
    let lastAt = clickedAt;
    let restoredAt = null;
    let polls = 0;
    while (Date.now() - clickedAt < 30000) {
      await sleep(10);
      const now = keyPresses(rig);
      if (now !== last) {
        last = now;
        lastAt = Date.now();
      }
      if (restoredAt === null && (polls += 1) % 10 === 0 && keymap(rig) === before) restoredAt = Date.now();
      if (restoredAt !== null && Date.now() - lastAt >= 1000) break;
    }
    result.typingStoppedAfter = lastAt - clickedAt;
    result.typed = last - pressesBefore;
    result.keymapRestoredAfter = restoredAt === null ? null : restoredAt - clickedAt;
  }
  await waitFor(async () => (await rig.viewerState()) === 'ended', { what: 'the viewer to end' });
  return result;
}

const rig = await startSessionRig();
try {
  const results = [];
  for (let i = 0; i < rounds; i += 1) {
    for (const typing of [false, true]) {
      const r = await round(rig, typing, results.length === 0);
      results.push(r);
      const extra = typing
        ? `; last key ${r.typingStoppedAfter} ms after the click (${r.typed} key presses seen), keymap back ${r.keymapRestoredAfter ?? 'never'} ms after it`
        : '';
      console.log(`round ${i + 1} ${typing ? 'B (typing)' : 'A (idle)  '}: command round trip median ${r.p50Stall.toFixed(1)} ms, p99 ${r.p99Stall.toFixed(1)} ms, longest ${r.maxStall.toFixed(1)} ms, ${r.over50}/${r.probes} over 50 ms; click to stop_stream answered ${r.end.toFixed(1)} ms${extra}`);
    }
  }
  const worst = (list, key) => Math.max(...list.map((r) => r[key]));
  const a = results.filter((r) => !r.typing);
  const b = results.filter((r) => r.typing);
  console.log(`load average at the end: ${loadavg().map((l) => l.toFixed(1)).join(' ')}`);
  console.log(`longest stall: idle ${worst(a, 'maxStall').toFixed(1)} ms, typing ${worst(b, 'maxStall').toFixed(1)} ms (ratio ${(worst(b, 'maxStall') / worst(a, 'maxStall')).toFixed(2)}); goal <= 50 ms`);
  console.log(`click to stop_stream: idle ${worst(a, 'end').toFixed(1)} ms, typing ${worst(b, 'end').toFixed(1)} ms (ratio ${(worst(b, 'end') / worst(a, 'end')).toFixed(2)}); goal <= 100 ms`);
  console.log(`after the click: last key within ${worst(b, 'typingStoppedAfter')} ms, keymap back ${b.every((r) => r.keymapRestoredAfter !== null) ? `within ${worst(b, 'keymapRestoredAfter')} ms` : 'NOT in every round'}`);
} finally {
  await rig.stop();
}
