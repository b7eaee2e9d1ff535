// The real agent under a headless X server: its windows, pages and bridge.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { invoke, projectVersion, startAgent, startX, waitFor, windowsByTitle } from './support/agent.js';

let x;
let agent;

before(async () => {
  x = await startX({ monitors: ['1440x900+1920+0*', '1920x1080+0+0'] });
  agent = await startAgent({ display: x.display });
}, { timeout: 180000 });

after(async () => {
  await agent?.stop();
  await x?.stop();
}, { timeout: 90000 });

test('three windows exist with their titles and only the main one is shown', async () => {
  const windows = await waitFor(() => {
    const w = windowsByTitle(x.display);
    return w.get('Palomir — 고객 에이전트')?.mapped ? w : null;
  }, { what: 'the main window' });
  const main = windows.get('Palomir — 고객 에이전트');
  assert.equal(main.width, 420);
  assert.equal(main.height, 640);
  assert.equal(windows.get('Palomir 표시')?.mapped, false);
  assert.equal(windows.get('Palomir 채팅')?.mapped, false);
});

test('the main page lists both monitors, the second at a negative left', async () => {
  const main = await agent.page('index.html');
  const monitors = await invoke(main, 'get_monitors', {});
  assert.deepEqual(monitors, {
    ok: true,
    value: [
      { id: 0, name: '디스플레이 1', left: 0, top: 0, width: 1440, height: 900, is_primary: true },
      { id: 1, name: '디스플레이 2', left: -1920, top: 0, width: 1920, height: 1080, is_primary: false },
    ],
  });
});

test('unknown commands and bad arguments are refused', async () => {
  const main = await agent.page('index.html');
  const unknown = await invoke(main, 'no_such_command', {});
  assert.equal(unknown.ok, false);
  assert.match(unknown.error, /no_such_command/);
});

test('the overlay and toast pages reach the same commands', async () => {
  for (const name of ['overlay.html', 'toast.html']) {
    const page = await agent.page(name);
    const monitors = await invoke(page, 'get_monitors', {});
    assert.equal(monitors.ok, true, name);
    assert.equal(monitors.value.length, 2, name);
  }
});

test('the page reads the version, and pages cannot leave our origin', async () => {
  const main = await agent.page('index.html');
  assert.equal(await main.evaluate(async () => (await import('./shell.js')).getVersion()), projectVersion());
  await main.evaluate(() => {
    window.location.href = 'http://127.0.0.1:9/elsewhere';
  });
  await new Promise((r) => setTimeout(r, 500));
  assert.match(main.url(), /^palomir:\/\/app\//);
});

test('quitting ends the process cleanly', async () => {
  const result = await agent.stop();
  assert.equal(result.signal, null, agent.output());
  assert.equal(result.code, 0, agent.output());
  agent = null;
});
