#!/usr/bin/env node
// Native-to-page throughput in the real shell: MB/s of 96 KiB binary
// messages from a native thread into a page's Channel (received as
// ArrayBuffers, checked in order), against the same bytes as base64 text in
// web-channel events, measured in the same run.
//   node bench/channel-throughput.mjs [messages=2000]
import path from 'node:path';

import { buildDir, startAgent, startX } from '../tests/e2e/support/agent.js';

const count = Number(process.argv[2] ?? 2000);
const size = 96 * 1024;

const x = await startX();
const agent = await startAgent({ display: x.display, binary: path.join(buildDir, 'bench/channel_flood_agent') });
try {
  const page = await agent.page('index.html');
  const result = await page.evaluate(async (count, size) => {
    const shell = await import('./shell.js');
    const channel = new shell.Channel();
    let received = 0;
    let ordered = true;
    const done = new Promise((resolve) => {
      channel.onmessage = (buffer) => {
        if (new DataView(buffer).getUint32(0, true) !== received || buffer.byteLength !== size) ordered = false;
        if (++received === count) resolve();
      };
    });
    // Open the channel first so only the transfer is timed.
    await shell.invoke('bench_flood_channel', { channel, count: 0, size });
    const t0 = performance.now();
    await shell.invoke('bench_flood_channel', { channel, count, size });
    await done;
    const channelMs = performance.now() - t0;

    const eventCount = Math.max(50, Math.floor(count / 10));
    let events = 0;
    const eventsDone = new Promise((resolve) => {
      shell.listen('bench', (payload) => {
        if (atob(payload.data).length !== size) ordered = false;
        if (++events === eventCount) resolve();
      });
    });
    const t1 = performance.now();
    await shell.invoke('bench_flood_events', { count: eventCount, size });
    await eventsDone;
    const eventsMs = performance.now() - t1;
    return { ordered, channelMs, eventsMs, eventCount };
  }, count, size);
  const mb = (n, ms) => (n * size) / 1e6 / (ms / 1000);
  const channelRate = mb(count, result.channelMs);
  const eventRate = mb(result.eventCount, result.eventsMs);
  console.log(`messages in order: ${result.ordered}`);
  console.log(`channel (loopback WebSocket): ${channelRate.toFixed(1)} MB/s (${count} x 96 KiB)`);
  console.log(`base64 events over the web channel: ${eventRate.toFixed(1)} MB/s (${result.eventCount} x 96 KiB)`);
  console.log(`ratio channel / base64 events: ${(channelRate / eventRate).toFixed(2)}x`);
} finally {
  await agent.stop();
  await x.stop();
}
