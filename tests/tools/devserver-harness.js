// Starts the built dev server on free loopback ports and talks to it.
//
//   const server = await startDevserver(['--rate-limit', '5']);
//   const agent = await connect(server.wsUrl);
//   agent.send({ type: 'hello', role: 'agent' });
//   const created = await agent.next();
//   await server.stop();
//
// The binary is <PALOMIR_BUILD_DIR or build>/tools/devserver/devserver.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';

const here = path.dirname(fileURLToPath(import.meta.url));
export const REPO_ROOT = path.resolve(here, '../..');
export const DEVSERVER = path.resolve(REPO_ROOT, process.env.PALOMIR_BUILD_DIR ?? 'build', 'tools/devserver/devserver');
export const haveDevserver = existsSync(DEVSERVER);

export async function startDevserver(args = []) {
  // Port 0: the server picks free ports and prints them, so tests never
  // collide with a dev server running on the default ports.
  const child = spawn(DEVSERVER, ['--signal-port', '0', '--update-port', '0', ...args], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const ready = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`devserver did not start: ${err}`)), 10000);
    child.stdout.on('data', (d) => {
      out += d;
      const signal = out.match(/signaling: (wss?):\/\/127\.0\.0\.1:(\d+)\/ws/);
      const update = out.match(/update: (https?):\/\/127\.0\.0\.1:(\d+)\//);
      if (signal && update) {
        clearTimeout(timer);
        resolve({ secure: signal[1] === 'wss', signalPort: Number(signal[2]), updatePort: Number(update[2]) });
      }
    });
    exited.then(({ code }) => {
      clearTimeout(timer);
      reject(new Error(`devserver exited with ${code}: ${err}`));
    });
  });
  return {
    ...ready,
    child,
    stderr: () => err,
    /** Resolves with the match once standard error (the log) matches `pattern` after `from` characters. */
    waitForLog(pattern, { from = 0, timeout = 10000 } = {}) {
      return new Promise((resolve, reject) => {
        const look = () => {
          const m = err.slice(from).match(pattern);
          if (!m) return false;
          clearTimeout(timer);
          child.stderr.off('data', look);
          resolve(m);
          return true;
        };
        const timer = setTimeout(() => {
          child.stderr.off('data', look);
          reject(new Error(`no log line ${pattern}: ${err.slice(from)}`));
        }, timeout);
        if (!look()) child.stderr.on('data', look);
      });
    },
    url: `${ready.secure ? 'https' : 'http'}://127.0.0.1:${ready.signalPort}`,
    wsUrl: `${ready.secure ? 'wss' : 'ws'}://127.0.0.1:${ready.signalPort}/ws`,
    updateUrl: `${ready.secure ? 'https' : 'http'}://127.0.0.1:${ready.updatePort}`,
    exited,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
    },
  };
}

/** Runs the binary to completion (for refused command lines). */
export function runDevserver(args) {
  return new Promise((resolve) => {
    const child = spawn(DEVSERVER, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let err = '';
    child.stderr.on('data', (d) => (err += d));
    const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
    child.once('exit', (code) => {
      clearTimeout(timer);
      resolve({ code, stderr: err });
    });
  });
}

const BARRIER_UNKNOWN = '알 수 없는 메시지입니다: barrier';
const BARRIER_NO_HELLO = '먼저 hello 메시지로 역할을 알려 주세요.';

/**
 * A WebSocket client that queues what arrives: next() gives the next text
 * frame (raw text in .raw, parsed in .msg), closed() the close code.
 */
export function connect(url, options = {}) {
  const ws = new WebSocket(url, options);
  const queue = [];
  const waiters = [];
  let closeInfo = null;
  const closeWaiters = [];
  ws.on('message', (data, isBinary) => {
    const raw = isBinary ? data : data.toString('utf8');
    const item = { raw, msg: isBinary ? null : JSON.parse(raw) };
    const waiter = waiters.shift();
    if (waiter) waiter(item);
    else queue.push(item);
  });
  ws.on('close', (code) => {
    closeInfo = { code };
    for (const w of closeWaiters.splice(0)) w(closeInfo);
  });
  const client = {
    ws,
    send(message) {
      ws.send(typeof message === 'string' ? message : JSON.stringify(message));
    },
    next(timeout = 3000) {
      if (queue.length) return Promise.resolve(queue.shift());
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => {
          const i = waiters.indexOf(done);
          if (i >= 0) waiters.splice(i, 1);
          reject(new Error('no message arrived'));
        }, timeout);
        const done = (item) => {
          clearTimeout(timer);
          resolve(item);
        };
        waiters.push(done);
      });
    },
    async nextMsg(timeout) {
      return (await client.next(timeout)).msg;
    },
    /**
     * Everything the server sent before it answered a message sent now: the
     * server handles a connection's messages in order, so this list is
     * complete up to here without waiting for a quiet spell.
     */
    async barrier(timeout) {
      client.send({ type: 'barrier' });
      const before = [];
      for (;;) {
        const item = await client.next(timeout);
        const m = item.msg;
        if (m?.type === 'error' && (m.message === BARRIER_UNKNOWN || m.message === BARRIER_NO_HELLO)) return before;
        before.push(m ?? item.raw);
      }
    },
    /** Resolves when nothing arrives for `ms`; fails with what did arrive. */
    async quiet(ms = 200) {
      await new Promise((r) => setTimeout(r, ms));
      if (queue.length) throw new Error(`unexpected: ${queue.map((q) => q.raw).join(' | ')}`);
    },
    closed(timeout = 3000) {
      if (closeInfo) return Promise.resolve(closeInfo);
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error('not closed')), timeout);
        closeWaiters.push((info) => {
          clearTimeout(timer);
          resolve(info);
        });
      });
    },
    close() {
      ws.close();
    },
  };
  return new Promise((resolve, reject) => {
    ws.once('open', () => resolve(client));
    ws.once('error', reject);
    ws.once('unexpected-response', (req, res) => reject(new Error(`HTTP ${res.statusCode}`)));
  });
}
