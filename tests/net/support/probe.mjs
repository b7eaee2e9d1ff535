#!/usr/bin/env node
// Small network probes that the lab's tests run inside its namespaces.
// Each prints one line of JSON (servers print {"ready":true} first) and ends
// on its own, or when standard input closes (servers).
//
//   probe.mjs udp-echo HOST PORT                  echoes datagrams back
//   probe.mjs udp-ping HOST PORT COUNT GAP_MS     COUNT numbered pings, GAP_MS apart;
//                                                 {sent, rtts[], ups[], downs[]} (ms) once
//                                                 all came back or 3 s after the last left
//   probe.mjs udp-send HOST PORT COUNT            COUNT datagrams, then {sent}
//   probe.mjs tcp-sink HOST PORT                  counts what arrives: {bytes, ms} per connection
//   probe.mjs tcp-blast HOST PORT SECONDS         sends as fast as TCP lets it for SECONDS
//   probe.mjs tcp-connect HOST PORT [MS]          {ok} or {error: code}; 'timeout' after MS (10000)
import { createSocket } from 'node:dgram';
import { createConnection, createServer } from 'node:net';

const [mode, host, portText, a, b] = process.argv.slice(2);
const port = Number(portText);
const say = (value) => process.stdout.write(`${JSON.stringify(value)}\n`);
const untilStdinEnds = () => {
  process.stdin.resume();
  process.stdin.on('end', () => process.exit(0));
};

if (mode === 'udp-echo') {
  const socket = createSocket('udp4');
  // Stamps when each ping arrived (the monotonic clock is the machine's, so
  // the pinger in another namespace can split the round trip).
  socket.on('message', (message, from) => {
    if (message.length >= 16) message.writeBigUInt64BE(process.hrtime.bigint(), 8);
    socket.send(message, from.port, from.address);
  });
  socket.bind(port, host, () => say({ ready: true }));
  untilStdinEnds();
} else if (mode === 'udp-ping') {
  const count = Number(a);
  const gap = Number(b);
  const socket = createSocket('udp4');
  const sentAt = new Map();
  const rtts = [];
  const ups = [];
  const downs = [];
  let last = null;
  const finish = () => {
    say({ sent: count, rtts, ups, downs });
    process.exit(0);
  };
  socket.on('message', (message) => {
    const back = process.hrtime.bigint();
    const n = message.readUInt32BE(0);
    if (sentAt.has(n)) {
      const there = message.readBigUInt64BE(8);
      rtts.push(Number(back - sentAt.get(n)) / 1e6);
      ups.push(Number(there - sentAt.get(n)) / 1e6);
      downs.push(Number(back - there) / 1e6);
      sentAt.delete(n);
    }
    if (rtts.length === count) finish();
  });
  socket.connect(port, host, () => {
    let n = 0;
    const next = () => {
      const message = Buffer.alloc(64);
      message.writeUInt32BE(n, 0);
      sentAt.set(n, process.hrtime.bigint());
      socket.send(message);
      n += 1;
      if (n < count) setTimeout(next, gap);
      else last = setTimeout(finish, 3000);
    };
    next();
  });
  void last;
} else if (mode === 'udp-send') {
  const count = Number(a);
  // Unconnected: an ICMP "port unreachable" must not fail later sends.
  const socket = createSocket('udp4');
  for (let n = 0; n < count; n += 1) {
    await new Promise((resolve, reject) => socket.send(Buffer.alloc(200, n & 0xff), port, host, (error) => (error ? reject(error) : resolve())));
  }
  say({ sent: count });
  process.exit(0);
} else if (mode === 'tcp-sink') {
  const server = createServer((connection) => {
    let bytes = 0;
    let first = 0;
    let lastAt = 0;
    connection.on('data', (chunk) => {
      lastAt = Date.now();
      if (!first) first = lastAt;
      bytes += chunk.length;
    });
    connection.on('end', () => say({ bytes, ms: lastAt - first }));
    connection.on('error', () => {});
  });
  server.listen(port, host, () => say({ ready: true }));
  untilStdinEnds();
} else if (mode === 'tcp-blast') {
  const seconds = Number(a);
  const socket = createConnection({ host, port }, () => {
    const chunk = Buffer.alloc(16384, 7);
    const end = Date.now() + seconds * 1000;
    const pump = () => {
      while (Date.now() < end) {
        if (!socket.write(chunk)) {
          socket.once('drain', pump);
          return;
        }
      }
      socket.end(() => {
        say({ done: true });
        process.exit(0);
      });
    };
    pump();
  });
  socket.on('error', (error) => {
    say({ error: error.code });
    process.exit(1);
  });
} else if (mode === 'tcp-connect') {
  const socket = createConnection({ host, port });
  socket.setTimeout(Number(a ?? 10000), () => {
    say({ error: 'timeout' });
    process.exit(0);
  });
  socket.on('connect', () => {
    say({ ok: true });
    process.exit(0);
  });
  socket.on('error', (error) => {
    say({ error: error.code });
    process.exit(0);
  });
} else {
  process.stderr.write(`unknown probe ${mode}\n`);
  process.exit(2);
}
