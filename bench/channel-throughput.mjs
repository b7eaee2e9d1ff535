#!/usr/bin/env node
// Native-to-page throughput in the real shell: MB/s of 96 KiB binary
// messages from a native thread into a page's Channel (received as
// ArrayBuffers, checked in order), against the same bytes as base64 text in
// web-channel events, measured in the same run.
//   node bench/channel-throughput.mjs [messages=2000]
// The page is driven through a bare DevTools session: a puppeteer Page would
// turn on network instrumentation, which copies every received byte to the
// debugger and slows the page's networking several times over.
import path from 'node:path';

import { buildDir, startAgent, startX } from '../tests/e2e/support/agent.js';

const count = Number(process.argv[2] ?? 2000);
const size = 96 * 1024;

async function session(browser, name) {
  for (let i = 0; i < 300; i += 1) {
    const target = browser.targets().find((t) => t.type() === 'page' && t.url().endsWith(`/${name}`));
    if (target) {
      const cdp = await target.createCDPSession();
      const evaluate = async (fn, ...args) => {
        const { result, exceptionDetails } = await cdp.send('Runtime.evaluate', {
          expression: `(${fn})(...${JSON.stringify(args)})`,
          awaitPromise: true,
          returnByValue: true,
        });
        if (exceptionDetails) throw new Error(exceptionDetails.exception?.description ?? exceptionDetails.text);
        return result.value;
      };
      if ((await evaluate(() => document.readyState)) === 'complete') return evaluate;
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`page ${name} did not load`);
}

const x = await startX();
const agent = await startAgent({ display: x.display, binary: path.join(buildDir, 'bench/channel_flood_agent') });
try {
  const evaluate = await session(agent.browser, 'index.html');
  const result = await evaluate(async (count, size) => {
    const shell = await import('./shell.js');
    const channel = new shell.Channel();
    let received = 0;
    let ordered = true;
    let first = 0;
    const done = new Promise((resolve) => {
      channel.onmessage = (buffer) => {
        if (received === 0) first = performance.now();
        if (new DataView(buffer).getUint32(0, true) !== received || buffer.byteLength !== size) ordered = false;
        if (++received === count) resolve();
      };
    });
    await shell.invoke('bench_flood_channel', { channel, count, size });
    await done;
    // From the first message on: the channel's opening is not timed.
    const channelMs = performance.now() - first;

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
  const channelRate = mb(count - 1, result.channelMs);
  const eventRate = mb(result.eventCount, result.eventsMs);
  console.log(`messages in order: ${result.ordered}`);
  console.log(`channel (streamed loopback fetch): ${channelRate.toFixed(1)} MB/s (${count} x 96 KiB)`);
  console.log(`base64 events over the web channel: ${eventRate.toFixed(1)} MB/s (${result.eventCount} x 96 KiB)`);
  console.log(`ratio channel / base64 events: ${(channelRate / eventRate).toFixed(2)}x`);
} finally {
  await agent.stop();
  await x.stop();
}
