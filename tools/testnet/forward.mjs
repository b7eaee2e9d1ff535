#!/usr/bin/env node
// forward.mjs: TCP and Unix-socket port forwarding for the test network.
//
//   node forward.mjs          then, on standard input, one command a line:
//     add <listen> <connect>  e.g. add tcp:127.0.0.1:43128 tcp:10.77.0.1:43128
//                                  add unix:/tmp/lab/cdp.sock tcp:127.0.0.1:9222
//   answered by one line: "ok" once listening, or "error: ...".
//
// Runs inside one network namespace; a Unix socket reaches across to another
// one, since its path lives in the file system. Every accepted connection is
// joined to a new connection to <connect>; either side closing closes both.
// Ends when standard input closes (the test that started it is gone).
import { createConnection, createServer } from 'node:net';
import { rmSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

/** "tcp:HOST:PORT" or "unix:PATH" as net options, or null. */
export function parseEndpoint(text) {
  const unix = /^unix:(\/.+)$/.exec(text);
  if (unix) return { path: unix[1] };
  const tcp = /^tcp:([0-9.]+|\[[0-9a-f:]+\]):(\d{1,5})$/i.exec(text);
  if (tcp && Number(tcp[2]) <= 65535) return { host: tcp[1].replace(/^\[|\]$/g, ''), port: Number(tcp[2]) };
  return null;
}

/** Listens on `listen`, joining each connection to a new one to `connect`; resolves the server. */
export function forward(listen, connect) {
  const from = typeof listen === 'string' ? parseEndpoint(listen) : listen;
  const to = typeof connect === 'string' ? parseEndpoint(connect) : connect;
  if (!from || !to) return Promise.reject(new Error(`bad endpoint: ${!from ? listen : connect}`));
  // Live connections, so that shut() can end them: close() alone only stops
  // listening, and an open connection would keep this process alive.
  const live = new Set();
  const server = createServer({ pauseOnConnect: true }, (inbound) => {
    const outbound = createConnection(to);
    live.add(inbound).add(outbound);
    const close = () => {
      inbound.destroy();
      outbound.destroy();
      live.delete(inbound);
      live.delete(outbound);
    };
    inbound.on('error', close).on('close', close);
    outbound.on('error', close).on('close', close);
    outbound.once('connect', () => {
      inbound.pipe(outbound);
      outbound.pipe(inbound);
      inbound.resume();
    });
  });
  server.shut = () => {
    server.close();
    for (const socket of live) socket.destroy();
    live.clear();
  };
  if (from.path) rmSync(from.path, { force: true });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(from, () => {
      server.off('error', reject);
      resolve(server);
    });
  });
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const servers = [];
  const lines = createInterface({ input: process.stdin });
  let queue = Promise.resolve();
  lines.on('line', (line) => {
    queue = queue.then(async () => {
      const words = line.trim().split(/\s+/);
      if (words[0] !== 'add' || words.length !== 3) {
        process.stdout.write('error: expected add <listen> <connect>\n');
        return;
      }
      try {
        servers.push(await forward(words[1], words[2]));
        process.stdout.write('ok\n');
      } catch (error) {
        process.stdout.write(`error: ${error.message}\n`);
      }
    });
  });
  lines.on('close', () => {
    for (const server of servers) server.shut();
    process.exit(0);
  });
}
