// The real agent's frame channels: frame messages reach a page Channel, a
// channel ends when its stream does, and the channel port answers nobody else.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { invoke, startAgent, startX } from './support/agent.js';

let x;
let agent;
let main;
let monitorId;

before(async () => {
  x = await startX({ width: 640, height: 480 });
  agent = await startAgent({ display: x.display });
  main = await agent.page('index.html');
  const monitors = await invoke(main, 'get_monitors', {});
  assert.equal(monitors.ok, true);
  monitorId = monitors.value[0].id;
}, { timeout: 180000 });

after(async () => {
  if (main) await invoke(main, 'stop_stream', {}).catch(() => {});
  await agent?.stop();
  await x?.stop();
}, { timeout: 90000 });

test('frame messages reach the Channel as ArrayBuffers, and it ends with its stream', async () => {
  const result = await main.evaluate(async (monitorId) => {
    const shell = await import('./shell.js');
    await shell.invoke('start_capture', { monitorId });
    const channel = new shell.Channel();
    const first = new Promise((resolve) => {
      channel.onmessage = (data) => resolve(data);
    });
    await shell.invoke('attach_frame_channel', { channel });
    const data = await first;
    const bytes = new Uint8Array(data);
    const header = { isArrayBuffer: data instanceof ArrayBuffer, magic: String.fromCharCode(bytes[0], bytes[1]), version: bytes[2] };
    await shell.invoke('stop_stream', {});
    // The stream thread drops the channel at its next step; the shell then ends it.
    for (let i = 0; i < 100; i += 1) {
      try {
        await shell.invoke('attach_frame_channel', { channel });
        await shell.invoke('stop_stream', {});
      } catch (error) {
        return { header, reuse: String(error) };
      }
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    return { header, reuse: 'still open' };
  }, monitorId);
  assert.deepEqual(result.header, { isArrayBuffer: true, magic: 'PL', version: 1 });
  assert.match(result.reuse, /채널이 닫혔거나 없습니다/);
});

test('finished streams release their connections: ten rounds in a row all stream', async () => {
  // The page never closes its channels; a connection left open per round
  // would exhaust the engine's connections per host after six rounds.
  const rounds = await main.evaluate(async (monitorId) => {
    const shell = await import('./shell.js');
    const done = [];
    for (let round = 0; round < 10; round += 1) {
      const work = (async () => {
        await shell.invoke('start_capture', { monitorId });
        const channel = new shell.Channel();
        const first = new Promise((resolve) => {
          channel.onmessage = () => resolve(true);
        });
        // A connection that cannot be had makes this wait forever.
        await shell.invoke('attach_frame_channel', { channel });
        await first;
        await shell.invoke('stop_stream', {});
        return true;
      })();
      const late = new Promise((_, reject) => setTimeout(() => reject(new Error(`round ${round}: no frame`)), 8000));
      done.push(await Promise.race([work, late]));
    }
    return done.length;
  }, monitorId);
  assert.equal(rounds, 10);
});

test('the channel port refuses requests that name no open channel', async () => {
  const policy = await main.evaluate(() => document.querySelector('meta[http-equiv="Content-Security-Policy"]').content);
  const port = policy.match(/http:\/\/127\.0\.0\.1:(\d+)/)[1];
  for (const target of ['/c/1?t=00000000000000000000000000000000', '/c/999?t=abc', '/', '/c/1']) {
    const response = await fetch(`http://127.0.0.1:${port}${target}`, { headers: { Origin: 'palomir://app' } });
    assert.equal(response.status, 403, target);
    await response.arrayBuffer();
  }
});
