// Starts X servers and the real agent for end-to-end tests, and drives the
// agent's pages over the Chrome DevTools protocol (puppeteer-core connect).
//
//   const x = await startX({ monitors: ['1440x900+0+0*', '1920x1080+1440+0'] }); // or startX() for Xvfb
//   const agent = await startAgent({ display: x.display, args: [], env: {} });
//   const main = await agent.page('index.html');
//   await invoke(main, 'get_monitors', {});           // runs shell.js's invoke in the page
//   await agent.stop(); await x.stop();
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import puppeteer from 'puppeteer-core';

export const repoRoot = path.resolve(new URL('../../..', import.meta.url).pathname);
export const buildDir = process.env.PALOMIR_BUILD_DIR || path.join(repoRoot, 'build');
export const sharedDir = process.env.PALOMIR_SHARED || path.resolve(repoRoot, '../shared');
export const agentBinary = path.join(buildDir, 'src/shell/agent');
export const artifactsDir = path.join(repoRoot, 'test-artifacts');

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Xvfb picks a free display itself (-displayfd) and names it once it accepts
// connections, so tests running side by side never race for a number.
function startXvfb(width, height) {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  return new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => fail(new Error('Xvfb named no display within 30 s')), 30000);
    const fail = (error) => {
      clearTimeout(timer);
      child.kill('SIGKILL');
      reject(error);
    };
    child.once('error', fail);
    child.once('exit', (code) => fail(new Error(`Xvfb exited with ${code}`)));
    child.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (!text.includes('\n')) return;
      clearTimeout(timer);
      child.removeAllListeners('exit');
      child.stdio[3].destroy();
      resolve({ display: `:${text.trim()}`, pid: child.pid });
    });
  });
}

// The dummy-driver server takes its number from us: when another server got
// the same number first, the lock file names that one and we try the next.
function startDummyMonitors(monitors) {
  for (let n = 140 + (process.pid % 60), tries = 0; tries < 20; n++, tries++) {
    if (existsSync(`/tmp/.X11-unix/X${n}`) || existsSync(`/tmp/.X${n}-lock`)) continue;
    const out = execFileSync(path.join(sharedDir, 'tools/xdummy-monitors'), [`:${n}`, ...monitors]);
    const pid = Number(String(out).trim());
    let owner = -1;
    try {
      owner = Number(readFileSync(`/tmp/.X${n}-lock`, 'utf8').trim());
    } catch {
      // no lock: the server is gone
    }
    if (owner === pid) return { display: `:${n}`, pid };
    try {
      process.kill(pid, 'SIGTERM');
    } catch {
      // already gone
    }
  }
  throw new Error('no X display for the dummy-driver server');
}

async function waitFor(check, { timeout = 15000, interval = 100, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch {
      // not yet
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(interval);
  }
}
export { waitFor };

function displayReady(display) {
  try {
    execFileSync('xdpyinfo', ['-display', display], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

/**
 * A private X server: Xvfb (one screen) or, with `monitors`, the dummy-driver
 * server with RandR monitors ("WxH+X+Y" with a trailing "*" for the primary).
 */
export async function startX({ width = 1920, height = 1080, monitors = null } = {}) {
  let display;
  let pid;
  if (monitors) {
    ({ display, pid } = startDummyMonitors(monitors));
  } else {
    ({ display, pid } = await startXvfb(width, height));
  }
  await waitFor(() => displayReady(display), { what: `X server ${display}` });
  return {
    display,
    async stop() {
      try {
        process.kill(pid, 'SIGTERM');
      } catch {
        return;
      }
      await waitFor(() => {
        try {
          process.kill(pid, 0);
          return false;
        } catch {
          return true;
        }
      }, { timeout: 5000, what: 'X server exit' }).catch(() => process.kill(pid, 'SIGKILL'));
    },
  };
}

/** The agent on `display`, with its pages reachable over CDP. */
export async function startAgent({ display, args = [], env = {}, binary = agentBinary } = {}) {
  const port = await freePort();
  const output = [];
  const child = spawn(binary, args, {
    env: {
      ...process.env,
      DISPLAY: display,
      QTWEBENGINE_DISABLE_SANDBOX: '1',
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
      QTWEBENGINE_CHROMIUM_FLAGS: `--disable-gpu ${env.QTWEBENGINE_CHROMIUM_FLAGS ?? ''}`.trim(),
      XDG_RUNTIME_DIR: mkdtempSync(path.join(tmpdir(), 'palomir-xdg-')),
      ...Object.fromEntries(Object.entries(env).filter(([k]) => k !== 'QTWEBENGINE_CHROMIUM_FLAGS')),
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  child.stdout.on('data', (d) => output.push(String(d)));
  child.stderr.on('data', (d) => output.push(String(d)));
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));

  const browser = await waitFor(
    () => puppeteer.connect({ browserURL: `http://127.0.0.1:${port}`, defaultViewport: null }),
    { timeout: 30000, what: 'the agent to offer CDP' },
  );

  const agent = {
    child,
    pid: child.pid,
    port,
    browser,
    exited,
    output: () => output.join(''),
    /** The page whose URL ends with `name` ("index.html", "overlay.html", "toast.html"), loaded. */
    async page(name) {
      return waitFor(async () => {
        for (const target of browser.targets()) {
          if (target.type() === 'page' && target.url().endsWith(`/${name}`)) {
            const page = await target.page();
            const ready = await page.evaluate(() => document.readyState === 'complete');
            if (ready) return page;
          }
        }
        return null;
      }, { timeout: 30000, what: `page ${name}` });
    },
    async stop() {
      try {
        browser.disconnect();
      } catch {
        // already gone
      }
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
      const result = await exited;
      clearTimeout(timer);
      return result;
    },
  };
  return agent;
}

/** Runs shell.js's invoke inside `page`; resolves { ok, value } or { ok: false, error }. */
export function invoke(page, command, args = {}) {
  return page.evaluate(
    async (command, args) => {
      const shell = await import('./shell.js');
      try {
        return { ok: true, value: await shell.invoke(command, args) };
      } catch (error) {
        return { ok: false, error: String(error) };
      }
    },
    command,
    args,
  );
}

/** xwininfo/xprop facts of the agent's top-level windows by title. */
export function windowsByTitle(display) {
  const tree = execFileSync('xwininfo', ['-display', display, '-root', '-tree'], { encoding: 'utf8' });
  const windows = new Map();
  for (const line of tree.split('\n')) {
    const m = line.match(/^\s+(0x[0-9a-f]+) "(.*)": \(.*\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+)\s+\+(-?\d+)\+(-?\d+)/);
    if (!m) continue;
    const [, id, title] = m;
    const info = execFileSync('xwininfo', ['-display', display, '-id', id], { encoding: 'utf8' });
    const num = (label) => Number(info.match(new RegExp(`${label}:\\s+(-?\\d+)`))[1]);
    windows.set(title, {
      id,
      mapped: /Map State: IsViewable/.test(info),
      x: num('Absolute upper-left X'),
      y: num('Absolute upper-left Y'),
      width: num('Width'),
      height: num('Height'),
    });
  }
  return windows;
}
