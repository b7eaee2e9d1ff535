// A node:test reporter for scripts/test-runner.mjs: one JSON line per counted
// test, then {"end": true} once the run is over, so a run that dies midway
// leaves a file the runner can tell from a finished one. Every test (hooks
// included, through their test) also gets a {"started"} line when it begins
// and a {"settled"} line when it is over, so a run killed for its time limit
// names what was still running. A file is over once its process has ended
// (test:complete), not when its last test passed: a file whose tests are
// done but whose process stays alive holds the run just the same.
//
// Counted are the leaves (a test without subtests), and a parent whose own
// body failed while none of its subtests did; a parent that failed on its own
// (a set-up hook) with failed subtests gets a {"cause"} line, not counted. A
// failed "todo" test is a todo, not a failure, as node counts it.

export default async function* resultsReporter(source) {
  // Per file and nesting level: did a deeper test finish (and fail) since the
  // last test at that level? Subtests always finish before their parent.
  const levels = new Map();
  const stateFor = (file) => {
    if (!levels.has(file)) levels.set(file, []);
    return levels.get(file);
  };
  for await (const { type, data } of source) {
    const where = { name: data?.name, file: data?.file, nesting: data?.nesting };
    if (type === 'test:dequeue') yield `${JSON.stringify({ started: where })}\n`;
    if (type === 'test:complete') yield `${JSON.stringify({ settled: where })}\n`;
    if (type !== 'test:pass' && type !== 'test:fail') continue;
    const state = stateFor(data.file ?? '');
    const here = state[data.nesting] ?? { children: false, childFailed: false };
    state[data.nesting] = { children: false, childFailed: false };
    const failed = type === 'test:fail';
    if (data.nesting > 0) {
      const parent = state[data.nesting - 1] ?? { children: false, childFailed: false };
      parent.children = true;
      parent.childFailed ||= failed && !data.todo;
      state[data.nesting - 1] = parent;
    }
    let outcome;
    if (data.todo !== undefined) outcome = 'todo';
    else if (data.skip !== undefined) outcome = 'skip';
    else outcome = failed ? 'fail' : 'pass';
    const leaf = !here.children;
    const line = { outcome, name: data.name, file: data.file, nesting: data.nesting };
    if (outcome === 'fail') line.error = String(data.details?.error?.cause?.message ?? data.details?.error?.message ?? '').slice(0, 500);
    if (!leaf && !(outcome === 'fail' && !here.childFailed)) {
      // A suite whose set-up failed: its tests were cancelled and count; the
      // reason is the suite's own error.
      if (outcome === 'fail' && data.details?.error?.failureType !== 'subtestsFailed') yield `${JSON.stringify({ cause: line })}\n`;
      continue;
    }
    yield `${JSON.stringify(line)}\n`;
  }
  yield `${JSON.stringify({ end: true })}\n`;
}
