// Builds what the chosen suites need, runs each suite and counts its results
// from the files the suite writes: gtest's JSON report, or the node runner's
// event stream (scripts/test-results-reporter.mjs). A suite that exits non-zero,
// is killed, overruns its time or leaves no complete result file counts as
// failed, whatever its log says. The last line is always "N passed, M failed".
//
//   node scripts/test-runner.mjs [suite ...]     no suite: all of them
//
// PALOMIR_TEST_PLAN=file.json replaces the built-in suite table (the runner's
// own test points it at planted failures).
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, openSync, closeSync, writeSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const shared = process.env.PALOMIR_SHARED ?? path.resolve(root, '../shared');
const artifacts = process.env.PALOMIR_TEST_ARTIFACTS ?? path.join(root, 'test-artifacts');
const reporter = path.join(root, 'scripts/test-results-reporter.mjs');
const withTestNet = path.join(shared, 'tools/with-test-net');

const NO_PARTS = ['-DPALOMIR_WITH_QT=OFF', '-DPALOMIR_WITH_X11=OFF', '-DPALOMIR_WITH_BENCH=OFF'];
const BUILDS = {
  build: { dir: 'build', args: [] },
  asan: { dir: 'build-asan', args: [...NO_PARTS, '-DPALOMIR_SANITIZE=address,undefined', '-DCMAKE_BUILD_TYPE=Debug'] },
  tsan: { dir: 'build-tsan', args: [...NO_PARTS, '-DPALOMIR_SANITIZE=thread', '-DCMAKE_BUILD_TYPE=RelWithDebInfo'] },
  // An agent built for servers that speak TLS, on loopback ports of their own.
  tls: {
    dir: 'build-tls',
    args: ['-DPALOMIR_SIGNALING_URL=wss://127.0.0.1:43443/ws', '-DPALOMIR_UPDATE_BASE_URL=https://127.0.0.1:43444'],
  },
};

// name: { kind, build, targets, ... }. Order is the run order.
const SUITES = {
  native: { kind: 'gtest', build: 'build', targets: ['native_tests'], binary: 'build/tests/native_tests', timeout: 900 },
  'native-asan-ubsan': {
    kind: 'gtest', build: 'asan', targets: ['native_tests'], binary: 'build-asan/tests/native_tests', timeout: 1200,
    env: { ASAN_OPTIONS: 'detect_leaks=1', UBSAN_OPTIONS: 'print_stacktrace=1' },
  },
  'native-tsan': {
    kind: 'gtest', build: 'tsan', targets: ['native_tests'], binary: 'build-tsan/tests/native_tests', timeout: 1200,
    env: { TSAN_OPTIONS: 'halt_on_error=1' },
  },
  x11: { kind: 'gtest', build: 'build', targets: ['x11_tests'], binary: 'build/tests/x11_tests', timeout: 900 },
  // GNOME on Wayland: each test starts headless mutter, PipeWire and
  // WirePlumber in a session bus of their own, as uid 65534 when run as root.
  wayland: {
    kind: 'gtest', build: 'build', targets: ['wayland_tests', 'wl_test_client'], binary: 'build/tests/wayland/wayland_tests', timeout: 900,
  },
  qt: { kind: 'gtest', build: 'build', targets: ['qt_tests'], binary: 'build/tests/qt_tests', timeout: 600 },
  js: { kind: 'node', paths: ['tests/js'], timeout: 600 },
  browser: { kind: 'node', build: 'build', targets: ['devserver'], paths: ['tests/browser'], timeout: 1200, testNet: true },
  tools: { kind: 'node', build: 'build', targets: ['devserver'], paths: ['tests/tools'], timeout: 900 },
  // One file at a time: the session rigs all serve signaling on the port
  // compiled into the agent (43128), so two files running side by side (node
  // runs as many as the machine has cores, less one) take it from each other.
  e2e: {
    kind: 'node', build: 'build', targets: ['agent', 'devserver', 'deb', 'gnome_session', 'sway_session', 'wl_test_client'], paths: ['tests/e2e'], timeout: 2400, testNet: true,
    args: ['--test-concurrency=1'],
  },
  // The agent built for wss:// and https:// against the dev server with a
  // certificate from a CA the test makes and trusts only in its own HOME.
  tls: {
    kind: 'node', build: 'tls', targets: ['agent', 'devserver'], paths: ['tests/tls'], timeout: 900, testNet: true,
    args: ['--test-concurrency=1'], env: { PALOMIR_BUILD_DIR: path.join(root, 'build-tls') },
  },
  // Sessions across the test network (tools/testnet): the agent and the
  // viewer in namespaces of their own, meeting only through a TURN relay, on
  // shaped, lossy and broken links. One file at a time: each runs a whole
  // session on the machine's two cores.
  net: {
    kind: 'node', build: 'build', targets: ['agent', 'devserver', 'linkwire'], paths: ['tests/net'], timeout: 600, testNet: true,
    args: ['--test-concurrency=1'],
  },
  // Installs the Debian package on this machine and removes it again; outside
  // a network namespace so that apt-get can bring in missing dependencies.
  // One file at a time: each records the packages apt-get added for it.
  install: { kind: 'node', build: 'build', targets: ['deb', 'server_deb'], paths: ['tests/install'], timeout: 900, args: ['--test-concurrency=1'] },
  runner: { kind: 'node', build: 'build', targets: ['runner_fixture_tests'], paths: ['tests/runner'], timeout: 300 },
};

function loadPlan() {
  const file = process.env.PALOMIR_TEST_PLAN;
  if (!file) return { suites: SUITES, builds: BUILDS };
  const plan = JSON.parse(readFileSync(file, 'utf8'));
  return { suites: plan.suites, builds: plan.builds ?? {} };
}

const log = (line = '') => process.stdout.write(`${line}\n`);

/**
 * Runs a command with its output in `logFile`; kills its whole process group
 * at `seconds`, calling `atLimit` first.
 */
function runLogged(command, args, { logFile, seconds, env = {}, cwd = root, atLimit = () => {} }) {
  return new Promise((resolve) => {
    const fd = openSync(logFile, 'w');
    const started = Date.now();
    let child;
    try {
      // A suite started from inside a node test must not talk node's
      // parent-child test protocol.
      const childEnv = { ...process.env, ...env };
      delete childEnv.NODE_TEST_CONTEXT;
      child = spawn(command, args, { cwd, env: childEnv, stdio: ['ignore', fd, fd], detached: true });
    } catch (error) {
      closeSync(fd);
      resolve({ code: null, signal: null, error: String(error), seconds: 0, timedOut: false });
      return;
    }
    let timedOut = false;
    const kill = (signal) => {
      try {
        process.kill(-child.pid, signal);
      } catch {
        // already gone
      }
    };
    const timer = setTimeout(() => {
      timedOut = true;
      atLimit();
      writeSync(fd, `\nprocesses of the suite at its limit:\n${groupProcesses(child.pid)}\n`);
      kill('SIGTERM');
      setTimeout(() => kill('SIGKILL'), 5000).unref();
    }, seconds * 1000);
    child.on('error', (error) => {
      clearTimeout(timer);
      closeSync(fd);
      resolve({ code: null, signal: null, error: String(error), seconds: (Date.now() - started) / 1000, timedOut });
    });
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      // Whatever the suite left behind in its group goes with it.
      kill('SIGKILL');
      closeSync(fd);
      resolve({ code, signal, seconds: (Date.now() - started) / 1000, timedOut });
    });
  });
}

/** The processes of group `pgid`, one line each (pid, seconds alive, command), for the log. */
function groupProcesses(pgid) {
  try {
    const table = execFileSync('ps', ['-eo', 'pgid=,pid=,etimes=,args='], { encoding: 'utf8', timeout: 5000 });
    return table.split('\n')
      .map((line) => line.trim().split(/\s+/))
      .filter(([group]) => Number(group) === pgid)
      .map(([, pid, seconds, ...command]) => `  ${pid} ${seconds} s: ${command.join(' ').slice(0, 200)}`)
      .join('\n');
  } catch (error) {
    return `  (ps failed: ${error.message})`;
  }
}

function tail(file, lines = 30) {
  try {
    return readFileSync(file, 'utf8').split('\n').slice(-lines).join('\n');
  } catch {
    return '';
  }
}

// A failure's first lines go along with its name: often all that a log's
// tail keeps of a run.
const firstLines = (text) => {
  const line = String(text ?? '').split('\n').map((l) => l.trim()).filter(Boolean).slice(0, 2).join(' | ').slice(0, 200);
  return line ? ` — ${line}` : '';
};

/** gtest's JSON report: each test case is passed, failed or skipped. */
export function readGtestReport(file) {
  const report = JSON.parse(readFileSync(file, 'utf8'));
  const result = { passed: 0, failed: 0, skipped: 0, failures: [] };
  for (const suite of report.testsuites ?? []) {
    for (const test of suite.testsuite ?? []) {
      const name = `${suite.name}.${test.name}`;
      if (test.failures?.length) {
        result.failed++;
        result.failures.push(`${name}${firstLines(test.failures[0].failure)}`);
      } else if (test.result === 'SKIPPED' || test.status === 'NOTRUN') {
        result.skipped++;
      } else {
        result.passed++;
      }
    }
  }
  return result;
}

/**
 * The node reporter's JSON lines: the counts, or null when the stream never
 * reached its end, and the tests that had started and not settled (innermost
 * last), which name the culprit of a hang.
 */
export function readNodeResults(text) {
  const result = { passed: 0, failed: 0, skipped: 0, todo: 0, failures: [], causes: [] };
  const running = new Map();
  const key = (where) => JSON.stringify([where.file ?? '', where.nesting ?? 0, where.name ?? '']);
  let complete = false;
  for (const line of text.split('\n')) {
    if (!line.trim()) continue;
    let event;
    try {
      event = JSON.parse(line);
    } catch {
      break; // the last line of a killed run may be cut short
    }
    if (event.end) {
      complete = true;
    } else if (event.started) {
      running.set(key(event.started), event.started);
    } else if (event.settled) {
      running.delete(key(event.settled));
    } else if (event.cause) {
      result.causes.push(`${event.cause.file ? `${path.relative(root, event.cause.file)}: ` : ''}${event.cause.name}${firstLines(event.cause.error)}`);
    } else if (event.outcome === 'fail') {
      result.failed++;
      result.failures.push(`${event.file ? `${path.relative(root, event.file)}: ` : ''}${event.name}${firstLines(event.error)}`);
    } else if (event.outcome === 'pass') {
      result.passed++;
    } else if (event.outcome === 'skip') {
      result.skipped++;
    } else if (event.outcome === 'todo') {
      result.todo++;
    }
  }
  const open = [...running.values()];
  const unsettled = open.map((where) => {
    let name = where.name;
    if (where.file && where.name === where.file) {
      name = path.relative(root, where.file);
      // Its tests are over but its process lives on (a handle or a child left open).
      if (!open.some((other) => other !== where && other.file === where.file)) name += ' (its tests are over; its process has not ended)';
    } else if (where.file) {
      name = `${path.relative(root, where.file)}: ${where.name}`;
    }
    return '  '.repeat(where.nesting ?? 0) + name;
  });
  return { counts: complete ? result : null, unsettled };
}

async function runSuite(name, suite) {
  const logFile = path.join(artifacts, `${name}.log`);
  const resultFile = path.join(artifacts, `${name}.results.${suite.kind === 'gtest' ? 'json' : 'jsonl'}`);
  rmSync(resultFile, { force: true });
  let command;
  let args;
  if (suite.kind === 'gtest') {
    const binary = path.resolve(root, suite.binary);
    if (!existsSync(binary)) return { passed: 0, failed: 1, skipped: 0, failures: [], problem: `${suite.binary} was not built`, seconds: 0 };
    command = binary;
    args = ['--gtest_brief=1', `--gtest_output=json:${resultFile}`, ...(suite.args ?? [])];
  } else {
    command = process.execPath;
    args = [
      '--test',
      `--test-reporter=${reporter}`, `--test-reporter-destination=${resultFile}`,
      '--test-reporter=spec', '--test-reporter-destination=stdout',
      ...(suite.args ?? []),
      ...suite.paths.map((p) => path.resolve(root, p)),
    ];
  }
  if (suite.testNet) {
    args = [command, ...args];
    command = withTestNet;
  }
  // A run cut off at its limit is read as it stood then: what node's runner
  // writes while it is being killed (the tests it cancels, sometimes a whole
  // ending) depends on which of its processes the signal reaches first.
  let stoodAtLimit = null;
  const snapshot = () => {
    try {
      stoodAtLimit = readFileSync(resultFile, 'utf8');
    } catch {
      stoodAtLimit = '';
    }
  };
  const run = await runLogged(command, args, { logFile, seconds: suite.timeout ?? 600, env: suite.env, atLimit: suite.kind === 'node' ? snapshot : undefined });
  let counts = null;
  let problem = null;
  let unsettled = [];
  try {
    if (suite.kind === 'gtest') {
      counts = readGtestReport(resultFile);
    } else {
      const read = readNodeResults(stoodAtLimit ?? readFileSync(resultFile, 'utf8'));
      counts = read.counts;
      unsettled = read.unsettled;
      if (!counts) problem = 'its results end early';
    }
  } catch (error) {
    problem = existsSync(resultFile) ? `unreadable results (${error.message})` : 'no result file';
  }
  counts ??= { passed: 0, failed: 0, skipped: 0, failures: [] };
  if (!problem && counts.passed + counts.failed + counts.skipped + (counts.todo ?? 0) === 0) problem = 'it ran no tests';
  if (run.timedOut) problem = `timed out after ${suite.timeout ?? 600} s`;
  else if (run.error) problem = `could not start: ${run.error}`;
  else if (run.signal) problem = `killed by ${run.signal}`;
  else if (run.code !== 0 && counts.failed === 0) problem = `exited with ${run.code}`;
  if (problem) counts.failed++;
  return { ...counts, problem, unsettled: problem ? unsettled : [], seconds: run.seconds };
}

async function buildAll(builds, needed) {
  const failedBuilds = new Set();
  for (const [key, targets] of needed) {
    const spec = builds[key];
    const dir = path.join(root, spec.dir);
    log(`\n=== build ${spec.dir}: ${targets.join(' ')}`);
    mkdirSync(dir, { recursive: true });
    const logFile = path.join(artifacts, `build-${key}.log`);
    if (!existsSync(path.join(dir, 'build.ninja'))) {
      const configure = await runLogged('cmake', ['-S', root, '-B', dir, '-G', 'Ninja', ...spec.args], { logFile, seconds: 600 });
      if (configure.code !== 0) {
        log(tail(logFile, 40));
        failedBuilds.add(key);
        continue;
      }
    }
    const build = await runLogged('ninja', ['-C', dir, '-j2', ...targets], { logFile, seconds: 3600 });
    if (build.code !== 0) {
      log(tail(logFile, 60));
      failedBuilds.add(key);
    }
  }
  return failedBuilds;
}

async function main() {
  const { suites, builds } = loadPlan();
  const names = process.argv.slice(2);
  const unknown = names.filter((n) => !(n in suites));
  if (unknown.length) {
    log(`unknown suite: ${unknown.join(', ')}; the suites are: ${Object.keys(suites).join(' ')}`);
    log('0 passed, 1 failed');
    return 2;
  }
  const chosen = Object.keys(suites).filter((n) => names.length === 0 || names.includes(n));
  mkdirSync(artifacts, { recursive: true });

  const needed = new Map();
  for (const name of chosen) {
    const { build, targets = [] } = suites[name];
    if (!build) continue;
    const list = needed.get(build) ?? [];
    for (const t of targets) if (!list.includes(t)) list.push(t);
    needed.set(build, list);
  }
  const failedBuilds = await buildAll(builds, needed);

  let passed = 0;
  let failed = 0;
  const failing = [];
  for (const name of chosen) {
    const suite = suites[name];
    log(`\n=== ${name}`);
    let result;
    if (suite.build && failedBuilds.has(suite.build)) {
      result = { passed: 0, failed: 1, skipped: 0, failures: [], problem: `build ${builds[suite.build].dir} failed`, seconds: 0 };
    } else {
      result = await runSuite(name, suite);
    }
    passed += result.passed;
    failed += result.failed;
    for (const f of result.failures) log(`  FAILED ${f}`);
    for (const c of result.causes ?? []) log(`  because ${c}`);
    if (result.problem) {
      log(`  FAILED ${name}: ${result.problem}`);
      if (result.unsettled?.length) log(`  still running:\n${result.unsettled.map((line) => `    ${line}`).join('\n')}`);
      log(tail(path.join(artifacts, `${name}.log`)).replace(/^/gm, '  | '));
    }
    const extra = [result.skipped && `${result.skipped} skipped`, result.todo && `${result.todo} todo`].filter(Boolean);
    log(`${name}: ${result.passed} passed, ${result.failed} failed${extra.length ? `, ${extra.join(', ')}` : ''} (${result.seconds.toFixed(1)} s)`);
    if (result.failed) failing.push(name);
  }
  if (failing.length) log(`\nfailing suites: ${failing.join(' ')}`);
  log(`${passed} passed, ${failed} failed`);
  return failed > 0 ? 1 : 0;
}

main().then(
  (code) => process.exit(code),
  (error) => {
    log(String(error?.stack ?? error));
    log('0 passed, 1 failed');
    process.exit(1);
  },
);
