// Started by install.test.js in a session of its own, with a pipe from the
// test as its standard input. The pipe closes when the test process ends,
// however it ends (a failure, the runner's SIGTERM or SIGKILL to the test's
// process group); then whatever the test's marker still names is removed.
import { restoreFromMarker } from './machine.js';

process.stdin.on('data', () => {});
process.stdin.on('close', () => {
  const problems = restoreFromMarker();
  if (problems) process.stderr.write(`install test cleanup: ${problems}\n`);
  process.exit(problems ? 1 : 0);
});
