// The development server on the agent's built-in update port (43127).
import { spawn } from 'node:child_process';

import { waitFor } from './agent.js';
import { devserverBinary } from './session-rig.js';

const SLOW = { timeout: 30000 };

/**
 * The dev server on the agent's built-in update port. The port may still be
 * held by the previous case's server or another test file's, so it is tried
 * again until free.
 */
export async function startUpdateServer(args) {
  let output = '';
  const attempt = async () => {
    const child = spawn(devserverBinary, ['--signal-port', '0', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (d) => { out += String(d); });
    child.stderr.on('data', (d) => { out += String(d); });
    const exited = new Promise((resolve) => child.once('exit', () => resolve(false)));
    const listening = waitFor(() => /^update: .*:43127\//m.test(out), { ...SLOW, what: 'the update port' }).then(() => true, () => false);
    const up = await Promise.race([listening, exited]);
    output = out;
    if (!up) {
      child.kill('SIGKILL');
      return null;
    }
    return {
      async stop() {
        if (child.exitCode !== null || child.signalCode !== null) return;
        const gone = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGTERM');
        await gone;
      },
    };
  };
  return waitFor(attempt, { ...SLOW, interval: 500, what: 'the development server on the update port' }).catch((error) => {
    throw new Error(`${error.message}: ${output}`);
  });
}
