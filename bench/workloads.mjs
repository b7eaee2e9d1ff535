// The scripted desktop workloads the session benchmarks run on a server's
// display, and the small helpers they share.
//
//   const child = WORKLOADS.line.start(display, seconds);   // null for static
//   ... measure WORKLOADS.line.seconds (times the scale) ...
//   await stopWorkload(child);
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { buildDir } from '../tests/e2e/support/agent.js';
import { insideTestNet, reRunInTestNet, skipReason } from '../tests/e2e/support/session-rig.js';

export const xprobe = path.join(buildDir, 'bench/xprobe');

/**
 * Outside the test network: checks that `tools` (on the PATH) and `files`
 * are there, runs `script` with this process's arguments inside a fresh test
 * network, passes its output on and exits with its status. Inside: returns.
 */
export function runInTestNet(script, { tools = [], files = [], hours = 2 } = {}) {
  if (insideTestNet()) return;
  const missing = [skipReason(), ...files.filter((file) => !existsSync(file)).map((file) => `missing ${file}`)].filter(Boolean);
  for (const tool of tools) {
    try {
      execFileSync('which', [tool], { stdio: 'ignore' });
    } catch {
      missing.push(`missing ${tool} (scripts/setup installs it)`);
    }
  }
  if (missing.length > 0) {
    console.error(missing.join('\n'));
    process.exit(2);
  }
  const run = reRunInTestNet([script, ...process.argv.slice(2)], { timeout: hours * 3600 * 1000 });
  process.stdout.write(run.stdout ?? '');
  process.stderr.write(run.stderr ?? '');
  process.exit(run.status ?? 1);
}

export function spawnQuiet(command, args, env = {}) {
  return spawn(command, args, { env: { ...process.env, ...env }, stdio: 'ignore' });
}

// The flood's text, written once on first use.
let floodFile = null;
function floodText() {
  if (floodFile === null) {
    floodFile = path.join(mkdtempSync(path.join(tmpdir(), 'palomir-flood-')), 'text');
    writeFileSync(floodFile, Array.from({ length: 20000 }, (_, i) => `${i} ${'lorem ipsum dolor sit amet consectetur '.repeat(1 + (i % 5))}`).join('\n'));
  }
  return floodFile;
}

/** name → { seconds (at scale 1), start(display, seconds) → child or null } */
export const WORKLOADS = {
  static: { seconds: 60, start: () => null },
  line: {
    seconds: 30,
    start: (display) => spawnQuiet('xterm', ['-display', display, '-geometry', '80x24+100+100', '-e', 'sh', '-c', 'while :; do date +%T.%N; sleep 0.1; done']),
  },
  drag: { seconds: 30, start: (display, seconds) => spawnQuiet(xprobe, ['drag', display, String(seconds + 2), '30']) },
  flood: {
    seconds: 30,
    start: (display) => spawnQuiet('xterm', ['-display', display, '-geometry', '320x83+0+0', '-e', 'sh', '-c', `while :; do cat ${floodText()}; done`]),
  },
};

/** Ends a workload's process (null: nothing to end) and waits for it. */
export async function stopWorkload(child) {
  if (!child) return;
  child.kill('SIGTERM');
  await new Promise((resolve) => (child.exitCode !== null || child.signalCode !== null ? resolve() : child.once('exit', resolve)));
}

/** The median of `values`; NaN for none. */
export function median(values = []) {
  const s = [...values].sort((a, b) => a - b);
  return s.length === 0 ? NaN : s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
}
