// The window and system commands of the real agent on a headless X server
// with two monitors: the primary 1440x900 at root (1920,0) and a second
// 1920x1080 at root (0,0), which is (-1920,0) in global display points.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, realpathSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import puppeteer from 'puppeteer-core';

import { procStat, processTable } from '../browser/support/process-tree.js';
import { agentBinary, invoke, startAgent, startX, waitFor, windowsByTitle, X_CLIENT_LIMIT_MS } from './support/agent.js';

const MAIN_TITLE = 'Palomir — 고객 에이전트';
const CHAT_TITLE = 'Palomir — 새 채팅';
const OVERLAY_TITLE = 'Palomir 표시';
const TOAST_TITLE = 'Palomir 채팅';
const ARGS = ['--palomir-e2e-marker', 'two words'];

let x;
let agent;
let xdg;

before(async () => {
  x = await startX({ monitors: ['1440x900+1920+0*', '1920x1080+0+0'] });
  // Private XDG directories: no default handler is registered for anything.
  xdg = mkdtempSync(path.join(tmpdir(), 'palomir-windows-xdg-'));
  agent = await startAgent({
    display: x.display,
    args: ARGS,
    env: {
      XDG_CONFIG_HOME: path.join(xdg, 'config'),
      XDG_CONFIG_DIRS: path.join(xdg, 'sys'),
      XDG_DATA_HOME: path.join(xdg, 'data'),
      XDG_DATA_DIRS: path.join(xdg, 'sys'),
      XDG_CURRENT_DESKTOP: '',
    },
  });
  await waitFor(() => windowsByTitle(x.display).get(MAIN_TITLE)?.mapped, { what: 'the main window' });
}, { timeout: 180000 });

after(async () => {
  await agent?.stop();
  await x?.stop();
  if (xdg) rmSync(xdg, { recursive: true, force: true });
}, { timeout: 90000 });

function xprop(id, ...names) {
  return execFileSync('xprop', ['-display', x.display, '-id', id, ...names], { encoding: 'utf8', timeout: X_CLIENT_LIMIT_MS });
}

/** Top-level window ids, top-most first (xwininfo lists them that way). */
function stacking() {
  const out = execFileSync('xwininfo', ['-display', x.display, '-root', '-children'], { encoding: 'utf8', timeout: X_CLIENT_LIMIT_MS });
  return [...out.matchAll(/^\s+(0x[0-9a-f]+) /gm)].map((m) => m[1]);
}

/** The pids whose parent is `pid`. */
function childPids(pid) {
  return [...processTable()].filter(([, stat]) => stat.ppid === pid).map(([child]) => child);
}

/**
 * Ended: gone, or a zombie that is no longer the agent's (orphans go to the
 * container's init, which may not reap them; that is not the agent's doing).
 */
function ended(pid, agentPid) {
  const s = procStat(pid);
  return s === null || (s.state === 'Z' && s.ppid !== agentPid);
}

test('the overlay covers the monitor left of the main one, above the main window, and lets clicks through', async () => {
  const main = await agent.page('index.html');

  // A window of another client where the overlay will lie, recording presses.
  let recorded = '';
  const beneath = spawn('xev', ['-display', x.display, '-name', 'palomir-beneath', '-geometry', '300x300+100+100',
    '-event', 'button'], { stdio: ['ignore', 'pipe', 'ignore'] });
  beneath.stdout.on('data', (d) => { recorded += String(d); });
  try {
    const beneathWindow = await waitFor(() => windowsByTitle(x.display).get('palomir-beneath')?.mapped
      && windowsByTitle(x.display).get('palomir-beneath'), { what: 'the window beneath' });

    assert.deepEqual(await invoke(main, 'show_overlay', { monitorId: 1 }), { ok: true, value: null });
    const overlay = await waitFor(() => {
      const w = windowsByTitle(x.display).get(OVERLAY_TITLE);
      return w?.mapped && w.x === 0 && w.width === 1920 ? w : null;
    }, { what: 'the overlay in place' });
    assert.deepEqual([overlay.x, overlay.y, overlay.width, overlay.height], [0, 0, 1920, 1080]);

    const order = stacking();
    const mainWindow = windowsByTitle(x.display).get(MAIN_TITLE);
    assert.ok(order.indexOf(overlay.id) < order.indexOf(mainWindow.id), 'overlay above the main window');
    assert.ok(order.indexOf(overlay.id) < order.indexOf(beneathWindow.id), 'overlay above the other window');

    execFileSync('xdotool', ['mousemove', '200', '200', 'click', '1'], { env: { ...process.env, DISPLAY: x.display }, timeout: X_CLIENT_LIMIT_MS });
    await waitFor(() => /ButtonPress/.test(recorded), { timeout: 5000, what: 'the press beneath the overlay' });

    // Hiding clears the drawing first and answers null every time.
    const overlayPage = await agent.page('overlay.html');
    await overlayPage.evaluate(async () => {
      const shell = await import('./shell.js');
      window.__pens = [];
      await shell.listen('pen', (p) => window.__pens.push(p));
    });
    for (let i = 0; i < 2; i++) {
      assert.deepEqual(await invoke(main, 'hide_overlay', {}), { ok: true, value: null });
    }
    await waitFor(() => windowsByTitle(x.display).get(OVERLAY_TITLE)?.mapped === false, { what: 'overlay hidden' });
    assert.deepEqual(await overlayPage.evaluate(() => window.__pens), [{ kind: 'clear' }, { kind: 'clear' }]);

    assert.deepEqual(await invoke(main, 'show_overlay', { monitorId: 2 }),
      { ok: false, error: '모니터를 찾을 수 없습니다.' });
  } finally {
    beneath.kill();
  }
});

test('the shown overlay follows the shared monitor to its new mode and position', async () => {
  const main = await agent.page('index.html');
  const xrandr = (...args) => execFileSync('xrandr', args, { env: { ...process.env, DISPLAY: x.display }, timeout: X_CLIENT_LIMIT_MS });
  const overlayAt = (left, top, width, height) => waitFor(() => {
    const w = windowsByTitle(x.display).get(OVERLAY_TITLE);
    return w?.mapped && w.x === left && w.y === top && w.width === width && w.height === height ? w : null;
  }, { timeout: 10000, what: `the overlay at ${left},${top} ${width}x${height}` });
  try {
    assert.deepEqual(await invoke(main, 'start_capture', { monitorId: 1 }), { ok: true, value: null });
    assert.deepEqual(await invoke(main, 'show_overlay', { monitorId: 0 }), { ok: true, value: null });
    await overlayAt(0, 0, 1920, 1080);
    // The second monitor (M1) defined afresh at 1280x720, root (320,200), in
    // one go: the dummy server changes no monitor in place.
    xrandr('--delmonitor', 'M1', '--setmonitor', 'M1', '1280/338x720/190+320+200', 'none');
    await overlayAt(320, 200, 1280, 720);
  } finally {
    await invoke(main, 'hide_overlay', {});
    await invoke(main, 'stop_stream', {});
    xrandr('--delmonitor', 'M1', '--setmonitor', 'M1', '1920/508x1080/285+0+0', 'none');
  }
});

test('the chat toast sits in the corner of the main display and the title follows it', async () => {
  const main = await agent.page('index.html');
  const toastPage = await agent.page('toast.html');
  await toastPage.evaluate(async () => {
    const shell = await import('./shell.js');
    window.__texts = [];
    await shell.listen('chat-toast', (p) => window.__texts.push(p));
  });

  const line = '가'.repeat(100);
  assert.deepEqual(await invoke(main, 'show_chat_toast', { text: line }), { ok: true, value: null });
  const toast = await waitFor(() => {
    const w = windowsByTitle(x.display).get(TOAST_TITLE);
    return w?.mapped ? w : null;
  }, { what: 'the toast' });
  // (1440 - 376, 900 - 176) from the main display's top-left at root (1920, 0).
  assert.deepEqual([toast.x, toast.y, toast.width, toast.height], [1920 + 1064, 724, 360, 128]);
  const titled = await waitFor(() => windowsByTitle(x.display).get(CHAT_TITLE), { what: 'the chat title' });
  assert.match(xprop(titled.id, '_NET_WM_STATE'), /_NET_WM_STATE_DEMANDS_ATTENTION/);
  assert.deepEqual(await toastPage.evaluate(() => window.__texts), ['가'.repeat(80)]);

  const order = stacking();
  assert.ok(order.indexOf(toast.id) < order.indexOf(titled.id), 'toast above the main window');

  for (let i = 0; i < 2; i++) {
    assert.deepEqual(await invoke(main, 'hide_chat_toast', {}), { ok: true, value: null });
  }
  const restored = await waitFor(() => windowsByTitle(x.display).get(MAIN_TITLE), { what: 'the title back' });
  assert.equal(restored.id, titled.id);
  assert.doesNotMatch(xprop(restored.id, '_NET_WM_STATE'), /DEMANDS_ATTENTION/);
  assert.equal(windowsByTitle(x.display).get(TOAST_TITLE).mapped, false);
});

test('a click on the toast brings the main window back with the focus', async () => {
  const main = await agent.page('index.html');
  const toastPage = await agent.page('toast.html');
  assert.deepEqual(await invoke(main, 'show_chat_toast', { text: '새 메시지' }), { ok: true, value: null });
  await waitFor(() => windowsByTitle(x.display).get(CHAT_TITLE), { what: 'the chat title' });

  // Something else holds the focus first.
  execFileSync('xdotool', ['search', '--name', TOAST_TITLE, 'windowfocus'], {
    env: { ...process.env, DISPLAY: x.display }, timeout: X_CLIENT_LIMIT_MS });
  assert.deepEqual(await invoke(toastPage, 'open_main_from_toast', {}), { ok: true, value: null });
  const mainWindow = await waitFor(() => windowsByTitle(x.display).get(MAIN_TITLE), { what: 'the title back' });
  assert.equal(windowsByTitle(x.display).get(TOAST_TITLE).mapped, false);
  await waitFor(() => {
    const focus = execFileSync('xdotool', ['getwindowfocus'], { env: { ...process.env, DISPLAY: x.display },
      encoding: 'utf8', timeout: X_CLIENT_LIMIT_MS }).trim();
    return Number(focus) === Number(mainWindow.id);
  }, { timeout: 5000, what: 'focus on the main window' });
});

test('settings, folder, permissions and install state answer as this system allows', async () => {
  const main = await agent.page('index.html');
  // The test's X server runs no desktop, so there is no settings panel to
  // open; no address of another system is tried either.
  for (const which of ['screen', 'input']) {
    const r = await invoke(main, 'open_permission_settings', { which });
    assert.equal(r.ok, false);
    assert.equal(r.error, '설정을 열지 못했습니다: 이 데스크톱에는 화면 공유 설정 화면이 없습니다');
  }
  const folder = await invoke(main, 'open_applications_folder', {});
  assert.equal(folder.ok, false);
  assert.match(folder.error, /^폴더를 열지 못했습니다: /);

  assert.deepEqual(await invoke(main, 'get_permissions', {}),
    { ok: true, value: { screen: true, input: true, applicable: true } });
  assert.deepEqual(await invoke(main, 'request_screen_permission', {}), { ok: true, value: true });
  assert.deepEqual(await invoke(main, 'get_install_state', {}), {
    ok: true,
    value: { translocated: false, in_applications: false, path: realpathSync(agentBinary) },
  });
});

test('restart_app replaces the agent by a fresh one with the same arguments', async () => {
  const pid = agent.pid;
  const cmdline = readFileSync(`/proc/${pid}/cmdline`, 'utf8');
  assert.deepEqual(cmdline.split('\0').slice(1, -1), ARGS, 'arguments as started');
  // Window ids may well be handed out again to the new instance; a mark on
  // the old main window tells them apart.
  const oldMain = windowsByTitle(x.display).get(MAIN_TITLE).id;
  execFileSync('xprop', ['-display', x.display, '-id', oldMain, '-f', 'PALOMIR_E2E_OLD', '8s', '-set',
    'PALOMIR_E2E_OLD', 'yes'], { timeout: X_CLIENT_LIMIT_MS });
  assert.match(xprop(oldMain, 'PALOMIR_E2E_OLD'), /"yes"/);
  const helpers = childPids(pid);
  assert.ok(helpers.length > 0, 'the web engine runs helper processes');

  const main = await agent.page('index.html');
  const disconnected = new Promise((resolve) => agent.browser.once('disconnected', resolve));
  // Never answers: do not wait for it. The page may vanish before even
  // this evaluation reports back.
  await main.evaluate(() => {
    import('./shell.js').then((shell) => shell.invoke('restart_app', {}));
  }).catch((error) => assert.match(error.message, /closed/i));
  await disconnected;

  // The old instance's windows and helpers go; a new one starts in place.
  await waitFor(() => helpers.every((p) => ended(p, pid)), { timeout: 20000, what: 'the old helpers to end' });
  const browser = await waitFor(
    () => puppeteer.connect({ browserURL: `http://127.0.0.1:${agent.port}`, defaultViewport: null }),
    { timeout: 30000, what: 'the new instance to offer CDP' },
  );
  try {
    const fresh = await waitFor(() => {
      const w = windowsByTitle(x.display).get(MAIN_TITLE);
      return w?.mapped && !/"yes"/.test(xprop(w.id, 'PALOMIR_E2E_OLD')) ? w : null;
    }, { timeout: 30000, what: 'the new main window' });
    assert.ok(fresh);
    // Exactly one main window: the old one went with its instance.
    const titles = execFileSync('xwininfo', ['-display', x.display, '-root', '-children'], { encoding: 'utf8', timeout: X_CLIENT_LIMIT_MS });
    assert.equal(titles.split(`"${MAIN_TITLE}"`).length - 1, 1);
    assert.equal(readFileSync(`/proc/${pid}/cmdline`, 'utf8'), cmdline);
    // The new instance reaped what the old one left: no zombie children.
    await waitFor(() => childPids(pid).every((p) => procStat(p)?.state !== 'Z'), {
      timeout: 10000, what: 'the old helpers reaped',
    });

    const page = await waitFor(async () => {
      for (const target of browser.targets()) {
        if (target.type() === 'page' && target.url().endsWith('/index.html')) return target.page();
      }
      return null;
    }, { timeout: 30000, what: 'the new main page' });
    await waitFor(() => page.evaluate(() => document.readyState === 'complete'), { what: 'the new page loaded' });
    assert.deepEqual(await invoke(page, 'get_permissions', {}),
      { ok: true, value: { screen: true, input: true, applicable: true } });
  } finally {
    browser.disconnect();
  }
  assert.equal(agent.child.exitCode, null, 'the process the launcher watches is still running');
});
