// Starts X servers and the real agent for end-to-end tests, and drives the
// agent's pages over the Chrome DevTools protocol (puppeteer-core connect).
//
//   const x = await startX({ monitors: ['1440x900+0+0*', '1920x1080+1440+0'] }); // or startX() for Xvfb
//   const agent = await startAgent({ display: x.display, args: [], env: {} });
//   const main = await agent.page('index.html');
//   await invoke(main, 'get_monitors', {});           // runs shell.js's invoke in the page
//   await agent.stop(); await x.stop();
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import puppeteer from 'puppeteer-core';
import { descendants, endTree } from '../../browser/support/process-tree.js';

export const repoRoot = path.resolve(new URL('../../..', import.meta.url).pathname);
export const buildDir = process.env.PALOMIR_BUILD_DIR || path.join(repoRoot, 'build');
export const sharedDir = process.env.PALOMIR_SHARED || path.resolve(repoRoot, '../shared');
export const agentBinary = path.join(buildDir, 'src/shell/agent');
export const artifactsDir = path.join(repoRoot, 'test-artifacts');
// An X client call waits on the server; a stuck server must fail the test, not
// block the event loop (and with it every timer) until the suite's limit.
export const X_CLIENT_LIMIT_MS = 30000;

/** The project's version as the build configured it: the one the agent reports. */
export function projectVersion() {
  const cache = readFileSync(path.join(buildDir, 'CMakeCache.txt'), 'utf8');
  const match = cache.match(/^CMAKE_PROJECT_VERSION:STATIC=(.+)$/m);
  if (!match) throw new Error(`no project version in ${buildDir}/CMakeCache.txt`);
  return match[1].trim();
}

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

// X servers started side by side take their numbers through the X lock file:
// a server whose number is taken exits at start-up, before it opens any
// socket. (Not -displayfd: a server started that way takes no lock, and one
// in another network namespace then replaces a running server's socket file.)
function readPid(file) {
  try {
    return Number(readFileSync(file, 'utf8').trim());
  } catch {
    return -1;
  }
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return error.code === 'EPERM';
  }
}

const inUse = (n) => existsSync(`/tmp/.X11-unix/X${n}`) || existsSync(`/tmp/.X${n}-lock`);

async function firstThatStarts(start) {
  for (let tries = 0, n = 100 + (process.pid % 400); tries < 40; tries++, n = 100 + ((n - 100 + 7) % 500)) {
    if (inUse(n)) continue;
    const pid = start(n);
    // Ready once the lock names our server and it answers; not ours once it has exited.
    const ready = await waitFor(() => {
      if (!alive(pid)) return 'gone';
      return readPid(`/tmp/.X${n}-lock`) === pid && displayReady(`:${n}`) && 'ready';
    }, { timeout: 30000, interval: 25, what: `X server :${n}` }).catch(() => 'late');
    if (ready === 'ready') return { display: `:${n}`, pid };
    stopProcess(pid);
  }
  throw new Error('no X server could be started');
}

function stopProcess(pid) {
  try {
    process.kill(pid, 'SIGTERM');
  } catch {
    // already gone
  }
}

function startXvfb(n, width, height) {
  return spawn('Xvfb', [`:${n}`, '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp', '-noreset'], { stdio: 'ignore' }).pid;
}

function startDummyMonitors(n, monitors) {
  const out = execFileSync(path.join(sharedDir, 'tools/xdummy-monitors'), [`:${n}`, ...monitors]);
  return Number(String(out).trim());
}

const LATE = Symbol('late');

/**
 * Polls `check` until it returns something truthy. A check that never
 * settles (a page call to a frozen renderer) cannot outlast `timeout`. With
 * `attemptMs`, a check still unanswered after that long is given up and
 * made again (a late answer goes to `dropLate`, to be let go).
 */
async function waitFor(check, { timeout = 15000, interval = 100, what = 'condition', attemptMs = Infinity, dropLate = () => {} } = {}) {
  const end = Date.now() + timeout;
  let answered = false;
  for (;;) {
    let timer;
    const cutOff = Math.min(end, Date.now() + attemptMs);
    const late = new Promise((resolve) => {
      timer = setTimeout(() => resolve(LATE), Math.max(0, cutOff - Date.now()));
    });
    const attempt = Promise.resolve().then(check);
    const value = await Promise.race([attempt, late]).catch(() => null); // not yet
    clearTimeout(timer);
    if (value === LATE) {
      attempt.then(dropLate).catch(() => {});
      // A check cut off at the deadline after earlier ones answered is a plain timeout.
      if (cutOff >= end) throw new Error(`timed out waiting for ${what}${answered ? '' : ' (its check never answered)'}`);
      console.log(`# ${what}: no answer in ${attemptMs} ms; asking again`);
      continue;
    }
    answered = true;
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(interval);
  }
}
export { waitFor };

function displayReady(display) {
  try {
    execFileSync('xdpyinfo', ['-display', display], { stdio: 'ignore', timeout: X_CLIENT_LIMIT_MS });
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
  const { display, pid } = await firstThatStarts((n) => (monitors ? startDummyMonitors(n, monitors) : startXvfb(n, width, height)));
  return {
    display,
    pid,
    async stop() {
      stopProcess(pid);
      await waitFor(() => !alive(pid), { timeout: 5000, what: 'X server exit' }).catch(() => process.kill(pid, 'SIGKILL'));
    },
  };
}

/**
 * The agent on `display`, with its pages reachable over CDP. `prefix` runs it
 * through another program (e.g. nsenter into a network namespace); `reach`
 * turns the agent's DevTools port into a URL this process can connect to.
 */
export async function startAgent({
  display,
  args = [],
  env = {},
  binary = agentBinary,
  prefix = [],
  reach = async (port) => `http://127.0.0.1:${port}`,
} = {}) {
  const port = await freePort();
  const output = [];
  const runtimeDir = mkdtempSync(path.join(tmpdir(), 'palomir-xdg-'));
  const [program, ...programArgs] = [...prefix, binary, ...args];
  const child = spawn(program, programArgs, {
    env: {
      ...process.env,
      DISPLAY: display,
      QTWEBENGINE_DISABLE_SANDBOX: '1',
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
      QTWEBENGINE_CHROMIUM_FLAGS: `--disable-gpu ${env.QTWEBENGINE_CHROMIUM_FLAGS ?? ''}`.trim(),
      XDG_RUNTIME_DIR: runtimeDir,
      ...Object.fromEntries(Object.entries(env).filter(([k]) => k !== 'QTWEBENGINE_CHROMIUM_FLAGS')),
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  child.stdout.on('data', (d) => output.push(String(d)));
  child.stderr.on('data', (d) => output.push(String(d)));
  const exited = new Promise((resolve) =>
    child.once('exit', (code, signal) => {
      rmSync(runtimeDir, { recursive: true, force: true });
      resolve({ code, signal });
    }),
  );

  const browserURL = await reach(port);
  // A connect made while the engine is starting can go unanswered for good
  // (seen in a network suite's run: no answer in 30 s): it is given up after
  // a while, a browser that connects late let go, and another one made.
  const browser = await waitFor(() => puppeteer.connect({ browserURL, defaultViewport: null }), {
    timeout: 60000,
    attemptMs: 10000,
    dropLate: (late) => late?.disconnect(),
    what: 'the agent to offer CDP',
  });

  const agent = {
    child,
    pid: child.pid,
    port,
    browser,
    exited,
    output: () => output.join(''),
    /** The page whose URL ends with `name` ("index.html", "overlay.html", "toast.html"), loaded. */
    page: (name) => loadedPage(browser, name),
    async stop() {
      try {
        browser.disconnect();
      } catch {
        // already gone
      }
      const tree = descendants(child.pid);
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
      const result = await exited;
      clearTimeout(timer);
      endTree(child, tree);
      return result;
    },
  };
  return agent;
}

/** The agent's page whose URL ends with `name`, loaded, over the DevTools client `browser`. */
export function loadedPage(browser, name) {
  return waitFor(async () => {
    for (const target of browser.targets()) {
      if (target.type() === 'page' && target.url().endsWith(`/${name}`)) {
        const page = await target.page();
        // Right after attaching, the page's context may still be the
        // initial about:blank, which is complete too: ask the document
        // itself where it is.
        const ready = await page.evaluate(
          (n) => document.readyState === 'complete' && location.pathname.endsWith(`/${n}`),
          name,
        );
        if (ready) return page;
      }
    }
    return null;
  }, { timeout: 30000, what: `page ${name}` });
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

/** The X screen as RGBA bytes (ImageMagick's import). */
export function grabScreen(display) {
  return execFileSync('import', ['-display', display, '-window', 'root', '-depth', '8', 'rgba:-'], { maxBuffer: 64 << 20, timeout: X_CLIENT_LIMIT_MS });
}

/** The X screen as the PNG `name` in test-artifacts. */
export function saveScreen(display, name) {
  mkdirSync(artifactsDir, { recursive: true });
  execFileSync('import', ['-display', display, '-window', 'root', path.join(artifactsDir, name)], { timeout: X_CLIENT_LIMIT_MS });
}

/** xwininfo/xprop facts of the agent's top-level windows by title. */
export function windowsByTitle(display) {
  const tree = execFileSync('xwininfo', ['-display', display, '-root', '-tree'], { encoding: 'utf8', timeout: X_CLIENT_LIMIT_MS });
  const windows = new Map();
  for (const line of tree.split('\n')) {
    const m = line.match(/^\s+(0x[0-9a-f]+) "(.*)": \(.*\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+)\s+\+(-?\d+)\+(-?\d+)/);
    if (!m) continue;
    const [, id, title] = m;
    const info = execFileSync('xwininfo', ['-display', display, '-id', id], { encoding: 'utf8', timeout: X_CLIENT_LIMIT_MS });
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
