// The real agent leaves the customer's desktop as it found it when it goes
// away in the middle of the supporter's input: on SIGTERM and on restart_app
// the button and keys the supporter holds are released and the key codes
// borrowed for typing get their symbols back.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, test } from 'node:test';

import { invoke, startAgent, startX, waitFor, X_CLIENT_LIMIT_MS } from './support/agent.js';

let x;

before(async () => {
  x = await startX({ width: 1280, height: 800 });
}, { timeout: 60000 });

after(async () => {
  await x?.stop();
}, { timeout: 30000 });

/** The server's whole keyboard mapping, as xmodmap prints it. */
function keymap() {
  return execFileSync('xmodmap', ['-display', x.display, '-pke'], { encoding: 'utf8', timeout: X_CLIENT_LIMIT_MS });
}

/** What is down on one input device ("key[37]", "button[1]"). */
function down(device) {
  const state = execFileSync('xinput', ['query-state', device], {
    encoding: 'utf8',
    env: { ...process.env, DISPLAY: x.display },
    timeout: X_CLIENT_LIMIT_MS,
  });
  return [...state.matchAll(/^\s*(\S+)=down$/gm)].map((m) => m[1]);
}

function downOnXTest() {
  return [...down('Virtual core XTEST pointer'), ...down('Virtual core XTEST keyboard')].sort();
}

const key = (type, code, ctrlKey) => ({ type, key: 'x', code, ctrlKey, altKey: false, shiftKey: false, metaKey: false });

/** The supporter drags with Control and C held, and types Korean text. */
async function pressAndType(agent, before) {
  const main = await agent.page('index.html');
  // A corner of the desktop, away from the agent's window: the press is posted.
  for (const event of [
    { type: 'mouse_down', button: 'left', x: 0.02, y: 0.98 },
    key('key_down', 'ControlLeft', true),
    key('key_down', 'KeyC', true),
    { type: 'text', text: '가나다라마바사아자차카타' },
  ]) {
    assert.deepEqual(await invoke(main, 'inject_input', { event }), { ok: true, value: null });
  }
  await waitFor(() => {
    const held = downOnXTest();
    return held.includes('button[1]') && held.includes('key[37]') && held.includes('key[54]');
  }, { what: 'the button and keys held' });
  await waitFor(() => keymap() !== before, { what: 'spare key codes borrowed' });
}

test('SIGTERM releases what the supporter holds and gives the keymap back', { timeout: 180000 }, async () => {
  const before = keymap();
  assert.deepEqual(downOnXTest(), []);
  const agent = await startAgent({ display: x.display });
  try {
    await pressAndType(agent, before);
  } catch (error) {
    await agent.stop();
    throw error;
  }
  const ended = await agent.stop(); // SIGTERM
  assert.deepEqual(ended, { code: 0, signal: null }, agent.output());
  assert.deepEqual(downOnXTest(), []);
  assert.equal(keymap(), before);
});

test('restart_app releases what the supporter holds and gives the keymap back before the new start', { timeout: 180000 }, async () => {
  const before = keymap();
  const agent = await startAgent({ display: x.display });
  try {
    await pressAndType(agent, before);
    const main = await agent.page('index.html');
    const disconnected = new Promise((resolve) => agent.browser.once('disconnected', resolve));
    // Never answers: the process is replaced.
    await main.evaluate(() => {
      import('./shell.js').then((shell) => shell.invoke('restart_app', {}));
    }).catch((error) => assert.match(error.message, /closed/i));
    await disconnected;
    // The old image let go before exec; the new one has posted nothing.
    assert.deepEqual(downOnXTest(), []);
    assert.equal(keymap(), before);
  } finally {
    await agent.stop();
  }
});
