// The test runner against planted failures: a failing and a crashing gtest
// binary, a failing node file, a suite whose set-up fails, a hanging suite, a
// file whose process outlives its tests, a file whose report is finished only
// after the limit, a missing binary and a suite that runs no test must each
// count as failed, with the summary line and a non-zero exit; passing suites
// alone exit 0.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const buildDir = path.resolve(root, process.env.PALOMIR_BUILD_DIR ?? 'build');
const planted = path.join(buildDir, 'tests/runner/runner_fixture_tests');
const fixture = (name) => path.join(here, 'fixtures', name);

const SUITES = {
  'gtest-failing': { kind: 'gtest', binary: planted, args: ['--gtest_filter=-*Crashes'], timeout: 60 },
  'gtest-crashing': { kind: 'gtest', binary: planted, timeout: 60 },
  'gtest-missing': { kind: 'gtest', binary: path.join(buildDir, 'no/such/binary'), timeout: 60 },
  'gtest-empty': { kind: 'gtest', binary: planted, args: ['--gtest_filter=NoSuch.Test'], timeout: 60 },
  'gtest-passing': { kind: 'gtest', binary: planted, args: ['--gtest_filter=*Passes'], timeout: 60 },
  'node-failing': { kind: 'node', paths: [fixture('one-failing.fixture.js'), fixture('setup-fails.fixture.js')], timeout: 60 },
  'node-hanging': { kind: 'node', paths: [fixture('hangs.fixture.js')], timeout: 3 },
  'node-lingering': { kind: 'node', paths: [fixture('lingers.fixture.js')], timeout: 3 },
  // Run through the planted wrapper below, which lets node's runner finish
  // its report after the limit.
  'node-late-report': { kind: 'node', testNet: true, paths: [fixture('ends-when-told.fixture.js')], timeout: 3 },
  'node-passing': { kind: 'node', paths: [fixture('passes.fixture.js')], timeout: 60 },
};

const dir = mkdtempSync(path.join(tmpdir(), 'palomir-runner-'));
after(() => rmSync(dir, { recursive: true, force: true }));
const plan = path.join(dir, 'plan.json');
writeFileSync(plan, JSON.stringify({ suites: SUITES }));
const shared = path.join(dir, 'shared');
mkdirSync(path.join(shared, 'tools'), { recursive: true });
symlinkSync(fixture('late-report.wrapper'), path.join(shared, 'tools/with-test-net'));

function runRunner(...suites) {
  const run = spawnSync(process.execPath, [path.join(root, 'scripts/test-runner.mjs'), ...suites], {
    cwd: root,
    env: { ...process.env, PALOMIR_TEST_PLAN: plan, PALOMIR_TEST_ARTIFACTS: dir, PALOMIR_SHARED: shared },
    encoding: 'utf8',
    timeout: 120000,
  });
  const lines = run.stdout.trimEnd().split('\n');
  return { status: run.status, output: run.stdout + run.stderr, last: lines.at(-1), lines };
}

const suiteLine = (run, name) => run.lines.find((line) => line.startsWith(`${name}: `));

test('each planted failure is counted as failed, with a non-zero exit', async (t) => {
  const cases = [
    // suite, its summary line, what the runner must name (a failed test with
    // the first lines of its error)
    ['gtest-failing', /^gtest-failing: 1 passed, 1 failed/, /FAILED Planted\.Fails — .*planted_test\.cpp:\d+ \| /],
    ['gtest-crashing', /^gtest-crashing: 0 passed, 1 failed/, /FAILED gtest-crashing: (killed by SIGSEGV|exited with)/],
    ['gtest-missing', /^gtest-missing: 0 passed, 1 failed/, /FAILED gtest-missing: .*was not built/],
    ['gtest-empty', /^gtest-empty: 0 passed, 1 failed/, /FAILED gtest-empty: it ran no tests/],
    ['node-failing', /^node-failing: 1 passed, 2 failed/, [
      /FAILED .*one-failing\.fixture\.js: planted failure — Expected values to be strictly equal: \| 2 !== 3\n/,
      // A test cancelled because its suite's set-up failed, with the reason.
      /FAILED .*setup-fails\.fixture\.js: planted test behind the set-up — .*cancelled\n(  FAILED .*\n)*  because .*setup-fails\.fixture\.js: planted suite — planted set-up failure\n/,
    ]],
    ['node-hanging', /^node-hanging: 0 passed, 1 failed/, /FAILED node-hanging: timed out after 3 s\n  still running:\n(    .*\n)*    .*hangs\.fixture\.js: planted hang\n/],
    // Its test passed, yet the suite never ended: a failure
    // that names the file, and the processes left in the suite's group.
    ['node-lingering', /^node-lingering: 0 passed, 1 failed/,
      /FAILED node-lingering: timed out after 3 s\n  still running:\n    .*lingers\.fixture\.js \(its tests are over; its process has not ended\)\n[\s\S]*processes of the suite at its limit:\n(  \| .*\n)*  \|   \d+ \d+ s: .*lingers\.fixture\.js/],
    // What the report says once the limit has struck (here: the waiting
    // test passed, the file ended well) does not count; only the time-out does.
    ['node-late-report', /^node-late-report: 0 passed, 1 failed/,
      /FAILED node-late-report: timed out after 3 s\n  still running:\n(    .*\n)*    .*ends-when-told\.fixture\.js: planted wait for the stop signal\n/],
  ];
  for (const [suite, summary, named] of cases) {
    await t.test(suite, () => {
      const run = runRunner(suite);
      assert.notEqual(run.status, 0, run.output);
      assert.match(suiteLine(run, suite) ?? '', summary, run.output);
      for (const pattern of [named].flat()) assert.match(run.output, pattern);
      assert.match(run.last, /^\d+ passed, [1-9]\d* failed$/, run.output);
      assert.doesNotMatch(run.output, /still running:(\n    .*)*planted pass/, 'a settled test is not named as running');
      assert.doesNotMatch(run.output, /still running:(\n    .*)*hangs\.fixture\.js \(its tests are over/, 'a file with a test still running is not called over');
    });
  }
});

test('all planted suites at once: the totals add up and the exit is non-zero', () => {
  const run = runRunner();
  // gtest-failing 1+1, gtest-crashing 0+1, missing 0+1, empty 0+1, gtest-passing 1+0,
  // node-failing 1+2, node-hanging 0+1, node-lingering 0+1, node-late-report 0+1,
  // node-passing 2+0 (a parent with subtests counts through its subtests; skip
  // and todo apart).
  assert.equal(run.last, '5 passed, 9 failed', run.output);
  assert.equal(run.status, 1, run.output);
});

test('passing suites alone pass: skips and todos are not failures', () => {
  const run = runRunner('gtest-passing', 'node-passing');
  assert.equal(run.last, '3 passed, 0 failed', run.output);
  assert.equal(run.status, 0, run.output);
  assert.match(suiteLine(run, 'node-passing'), /2 passed, 0 failed, 1 skipped, 1 todo/);
});

test('an unknown suite name is refused', () => {
  const run = runRunner('no-such-suite');
  assert.equal(run.status, 2, run.output);
  assert.match(run.output, /unknown suite: no-such-suite/);
  assert.equal(run.last, '0 passed, 1 failed');
});
