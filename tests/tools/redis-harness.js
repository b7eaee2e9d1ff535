// A private Redis for tests: loopback, a free port, no persistence, its
// working folder in a temp dir. Restartable on the same port.
//
//   const redis = await startRedis();
//   redis.url                      redis://127.0.0.1:PORT
//   await redis.cli('PTTL', 'key') the reply as redis-cli prints it
//   await redis.restart();         stopped and started empty on the same port
//   await redis.stop();
import { execFile, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);

export const REDIS_SERVER = '/usr/bin/redis-server';

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Resolves once redis-server says it accepts connections (its own log line).
function launch(port, dir) {
  const child = spawn(
    REDIS_SERVER,
    ['--port', String(port), '--bind', '127.0.0.1', '--save', '', '--appendonly', 'no', '--dir', dir, '--protected-mode', 'yes'],
    { stdio: ['ignore', 'pipe', 'pipe'] },
  );
  let log = '';
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`redis-server did not start: ${log}`)), 10000);
    const onData = (d) => {
      log += d;
      if (/Ready to accept connections/.test(log)) {
        clearTimeout(timer);
        resolve();
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    exited.then(({ code }) => {
      clearTimeout(timer);
      reject(new Error(`redis-server exited with ${code}: ${log}`));
    });
  });
  return { child, exited, ready };
}

export async function startRedis() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'palomir-redis-'));
  const port = await freePort();
  let current = launch(port, dir);
  await current.ready;
  const stopCurrent = async () => {
    if (current.child.exitCode === null && current.child.signalCode === null) current.child.kill('SIGKILL');
    await current.exited;
  };
  return {
    port,
    url: `redis://127.0.0.1:${port}`,
    async cli(...args) {
      const { stdout } = await run('redis-cli', ['-p', String(port), ...args], { timeout: 5000 });
      return stdout.trim();
    },
    async kill() {
      await stopCurrent();
    },
    async start() {
      current = launch(port, dir);
      await current.ready;
    },
    async restart() {
      await stopCurrent();
      current = launch(port, dir);
      await current.ready;
    },
    async stop() {
      await stopCurrent();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
