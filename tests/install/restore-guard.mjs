// Started by an install test in a session of its own (the package's name,
// the agent's by default, as its argument), with a pipe from the
// test as its standard input. The pipe closes when the test process ends,
// however it ends (a failure, the runner's SIGTERM or SIGKILL to the test's
// process group); then whatever the test's marker still names is removed.
import { restoreFromMarker } from './machine.js';

process.stdin.on('data', () => {});
process.stdin.on('close', () => {
  const problems = restoreFromMarker(process.argv[2] || undefined);
  if (problems) process.stderr.write(`install test cleanup: ${problems}\n`);
  process.exit(problems ? 1 : 0);
});
