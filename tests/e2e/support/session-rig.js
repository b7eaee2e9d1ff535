// A whole support session on one machine: an Xvfb screen with a plain
// background, an xev window (the X client that input reaches) and a text
// window; the development server serving the viewer from the source tree;
// the real agent (its pages over CDP); the viewer in headless Chromium with a
// tap on its signaling messages and frame messages.
//
// Must run inside a private network namespace (with-test-net): the agent and
// the viewer open WebRTC connections. reRunInTestNet() does that for a script.
//
//   const rig = await startSessionRig();
//   await rig.goLive();                      // Start, join with the code, Approve
//   rig.tapped() -> { signals: [{type, kind}], frames: [{key, w, h, tiles, at, bytes}] }
//   rig.server                               the development server's process
//   rig.moveXev(x, y); rig.xevOutput()
//   const other = await rig.newViewer();     // a second supporter, tapped the same way
//   await rig.stop();
//
// `signalPort` moves the dev server off the agent's signaling port (43128),
// for a test that puts its own proxy there. `serverArgs` go to the dev
// server; `viewerUrl` opens the viewers elsewhere (another instance).
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { networkInterfaces } from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { click, fill, launchBrowser } from '../../browser/support/browser.js';
import { threadsOf } from '../../browser/support/process-tree.js';
import { agentBinary, artifactsDir, buildDir, repoRoot, sharedDir, startAgent, startX, waitFor, X_CLIENT_LIMIT_MS } from './agent.js';

export const WITH_TEST_NET = path.join(sharedDir, 'tools/with-test-net');
export const devserverBinary = path.join(buildDir, 'tools/devserver/devserver');
export const MDNS_OFF = '--disable-features=WebRtcHideLocalIpsWithMdns';
export const ROOT_COLOR = [0x2a, 0x5d, 0x84];

export const insideTestNet = () => Boolean(networkInterfaces().tn0);

const IFA_F_TENTATIVE = 0x40;
// /proc/net/if_inet6: address, interface index, prefix length, scope, flags, name.
const tentativeAddress = () =>
  readFileSync('/proc/net/if_inet6', 'utf8')
    .split('\n')
    .some((line) => (parseInt(line.trim().split(/\s+/)[4] ?? '0', 16) & IFA_F_TENTATIVE) !== 0);

/**
 * Inside the test network, waits until no IPv6 address is still on duplicate
 * address detection. Detection ends about 2 s after the namespace is made,
 * and that address change makes Chromium fail every request in flight with
 * ERR_NETWORK_CHANGED: a viewer page loading at that moment lost its modules
 * and never asked to join.
 */
export async function testNetSettled() {
  if (!insideTestNet()) return;
  await waitFor(() => !tentativeAddress(), { timeout: 10000, interval: 50, what: 'IPv6 duplicate address detection in the test network to end' });
}

const missingBinaries = () => [agentBinary, devserverBinary].filter((file) => !existsSync(file));

/** Why the scenarios cannot run here (a binary is missing), or false. */
export function skipReason() {
  const missing = missingBinaries();
  return missing.length > 0 ? `missing ${missing.join(', ')}` : false;
}

/**
 * Inside a private network namespace, define() declares the file's scenarios.
 * Outside one, a single test `title` runs the file at `fileUrl` again inside
 * with-test-net and passes only if every scenario there ran and passed.
 */
export function inTestNet(title, fileUrl, define) {
  if (insideTestNet()) {
    define();
    return;
  }
  test(title, { skip: skipReason(), timeout: 600000 }, () => {
    const run = reRunInTestNet(['--test', '--test-reporter=spec', fileURLToPath(fileUrl)]);
    const output = `${run.stdout ?? ''}${run.stderr ?? ''}`;
    process.stdout.write(output.replace(/^/gm, '# '));
    assert.equal(run.status, 0, output.slice(-6000));
    assert.doesNotMatch(output, /^\s*ℹ skipped [1-9]/m, 'the inner run skipped tests');
  });
}

/** Runs `node args...` again inside a private network namespace; returns spawnSync's result. */
export function reRunInTestNet(args, { timeout = 580000 } = {}) {
  const env = { ...process.env };
  delete env.NODE_TEST_CONTEXT;
  return spawnSync(WITH_TEST_NET, [process.execPath, ...args], { env, encoding: 'utf8', timeout, maxBuffer: 64 << 20 });
}

export async function startSessionRig({
  width = 1280,
  height = 800,
  xev = { x: 760, y: 120, w: 360, h: 260 },
  agentBinary: binary,
  signalPort = 43128,
  // More dev server options (with --cert: served over https://, ready once it prints its viewer address),
  // the agent's environment, and the viewer's browser's launch options.
  serverArgs = [],
  agentEnv = {},
  browserOptions = {},
  // Where the viewer is opened, when not on this server (another instance).
  viewerUrl,
} = {}) {
  const children = [];
  const rig = { width, height, xev: { ...xev } };
  let xevOutput = '';
  let serverOutput = '';
  try {
    await testNetSettled();
    mkdirSync(artifactsDir, { recursive: true });
    rig.x = await startX({ width, height });
    const display = rig.x.display;
    const env = { ...process.env, DISPLAY: display };
    rig.env = env;
    execFileSync('xsetroot', ['-display', display, '-solid', `#${ROOT_COLOR.map((c) => c.toString(16).padStart(2, '0')).join('')}`], { timeout: X_CLIENT_LIMIT_MS });
    children.push(
      spawn('xmessage', ['-display', display, '-geometry', '+560+520', '-bg', '#f4e3b5', '-fg', '#222222', 'Palomir e2e: a window to compare the picture by'], {
        stdio: 'ignore',
      }),
    );
    const xevProcess = spawn('xev', ['-display', display, '-geometry', `${xev.w}x${xev.h}+${xev.x}+${xev.y}`, '-name', 'e2e-target', '-event', 'keyboard', '-event', 'button'], {
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    children.push(xevProcess);
    xevProcess.stdout.on('data', (d) => {
      xevOutput += String(d);
    });
    rig.xevWindow = await waitFor(() => execFileSync('xdotool', ['search', '--name', 'e2e-target'], { env, encoding: 'utf8', timeout: X_CLIENT_LIMIT_MS }).trim().split('\n')[0] || null, {
      what: 'the xev window',
    });

    const server = spawn(devserverBinary, ['--viewer-dir', path.join(repoRoot, 'tools/viewer'), '--signal-port', String(signalPort), ...serverArgs], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    children.push(server);
    rig.server = server;
    server.stdout.on('data', (d) => {
      serverOutput += String(d);
    });
    server.stderr.on('data', (d) => {
      serverOutput += String(d);
    });
    const secure = serverArgs.includes('--cert');
    rig.serverUrl = `${secure ? 'https' : 'http'}://127.0.0.1:${signalPort}/`;
    rig.viewerUrl = viewerUrl ?? rig.serverUrl;
    if (secure) {
      // This process does not trust the test's CA: the server's own word that it listens.
      await waitFor(() => serverOutput.includes(`viewer: ${rig.serverUrl}`), { what: 'the development server' }).catch((error) => {
        throw new Error(`${error.message}: ${serverOutput}`);
      });
    } else {
      await waitFor(async () => (await fetch(rig.serverUrl)).ok, { what: 'the development server' });
    }

    rig.agent = await startAgent({ display, binary, env: { ...agentEnv, QTWEBENGINE_CHROMIUM_FLAGS: `${MDNS_OFF} ${agentEnv.QTWEBENGINE_CHROMIUM_FLAGS ?? ''}`.trim() } });
    rig.main = await rig.agent.page('index.html');

    rig.browser = await launchBrowser({ ...browserOptions, args: [MDNS_OFF, ...(browserOptions.args ?? [])] });
    rig.viewer = await newViewer();
  } catch (error) {
    await stopAll();
    throw error;
  }

  // A viewer page in a fresh context of `browser` (the rig's own by default).
  async function newViewer(browser = rig.browser) {
    const context = await browser.createBrowserContext();
    const page = await context.newPage();
    await page.setViewport({ width: 1400, height: 900 });
    await page.evaluateOnNewDocument(tapViewer);
    watchPage(page);
    await page.goto(rig.viewerUrl);
    return page;
  }

  async function stopAll() {
    await rig.browser?.close().catch(() => {});
    await rig.agent?.stop().catch(() => {});
    for (const child of children) if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    await rig.x?.stop();
  }

  Object.assign(rig, {
    newViewer,
    xevOutput: () => xevOutput,
    serverOutput: () => serverOutput,
    stop: stopAll,
    ...sessionReaders(rig),
    moveXev(x, y) {
      execFileSync('xdotool', ['windowmove', rig.xevWindow, String(x), String(y)], { env: rig.env, timeout: X_CLIENT_LIMIT_MS });
      rig.xev.x = x;
      rig.xev.y = y;
    },
    /** Approve on the agent and wait for the first whole-screen key frame. */
    async approve() {
      await (await rig.agentButton('접속 승인')).click();
      await waitFor(async () => (await rig.viewerState()) === 'live', { timeout: 30000, what: 'the viewer to go live' });
      await waitFor(async () => (await rig.tapped()).frames.some((f) => f.key === 1 && f.w === width && f.h === height), {
        timeout: 30000,
        what: 'a key frame of the whole screen',
      });
      await waitFor(() => rig.viewer.$eval('#placeholder', (el) => el.hidden), { what: 'the picture' });
    },
    async goLive() {
      const code = await rig.requestJoin();
      await rig.approve();
      return code;
    },
  });
  return rig;
}

// Runs in the viewer page before its scripts: records the signaling messages
// it receives (with the text of errors), its sockets and peer connections,
// the header, size and arrival time of every frame message, and keeps the
// data channels by label.
export function tapViewer() {
  window.__signals = [];
  window.__frames = [];
  window.__sockets = [];
  window.__peers = [];
  window.__dataChannels = {};
  const NativeWebSocket = window.WebSocket;
  window.WebSocket = class extends NativeWebSocket {
    constructor(...args) {
      super(...args);
      window.__sockets.push(this);
      this.addEventListener('message', (event) => {
        try {
          const message = JSON.parse(event.data);
          window.__signals.push({ type: message.type, kind: message.payload?.kind, message: message.message });
        } catch {
          // not ours to judge
        }
      });
    }
  };
  const NativePeer = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends NativePeer {
    constructor(...args) {
      super(...args);
      window.__peers.push(this);
      this.addEventListener('datachannel', ({ channel }) => {
        window.__dataChannels[channel.label] = channel;
        if (channel.label !== 'frames') return;
        channel.addEventListener('message', (event) => {
          const slot = { key: -1, at: Date.now() };
          window.__frames.push(slot);
          const read = (buffer) => {
            const b = new Uint8Array(buffer, 0, Math.min(10, buffer.byteLength));
            Object.assign(slot, { key: b[3], w: b[4] | (b[5] << 8), h: b[6] | (b[7] << 8), tiles: b[8] | (b[9] << 8), bytes: buffer.byteLength });
            // Tile rectangles, for telling frames apart.
            const view = new DataView(buffer);
            const rects = [];
            for (let i = 0, at = 10; i < slot.tiles && at + 12 <= buffer.byteLength; i += 1) {
              rects.push([view.getUint16(at, true), view.getUint16(at + 2, true), view.getUint16(at + 4, true), view.getUint16(at + 6, true)]);
              at += 12 + view.getUint32(at + 8, true);
            }
            slot.rects = rects;
          };
          if (event.data instanceof ArrayBuffer) read(event.data);
          else event.data.arrayBuffer().then(read);
        });
      });
    }
  };
}

const watched = new WeakMap(); // page -> what it reported

/**
 * Keeps what a page reports about itself from now on (failed requests,
 * script errors, console errors, navigations of its main frame), for
 * pageReport() to put in a failure message.
 */
export function watchPage(page) {
  const events = [];
  watched.set(page, events);
  const started = Date.now();
  const note = (text) => events.push(`${((Date.now() - started) / 1000).toFixed(1)} s ${text}`);
  page.on('requestfailed', (request) => note(`request failed: ${request.url()} ${request.failure()?.errorText ?? ''}`));
  page.on('pageerror', (error) => note(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error') note(`console error: ${message.text()}`);
  });
  page.on('framenavigated', (frame) => {
    if (frame === page.mainFrame()) note(`at ${frame.url()}`);
  });
}

/** What a watched page reported, in one line. */
export function pageReport(page) {
  return `its page reported: ${watched.get(page)?.join('; ') || 'nothing'}`;
}

/**
 * Types `code` into the viewer and asks to join; resolves once the viewer
 * has left its prompt. Otherwise the error says what the viewer shows and
 * what its page reported.
 */
export async function joinFromViewer(viewer, code) {
  await fill(viewer, '#code', code);
  await click(viewer, '#join-button');
  try {
    await waitFor(async () => (await viewer.$eval('#conn-state', (el) => el.dataset.state)) !== 'idle', { what: 'the viewer to ask to join' });
  } catch (error) {
    error.message += `: ${await viewerShows(viewer)}; ${pageReport(viewer)}`;
    throw error;
  }
}

/** One line: the viewer's state, status text, code field and address. */
export async function viewerShows(viewer) {
  const shown = await viewer.evaluate(() => ({
    state: document.getElementById('conn-state')?.dataset.state,
    status: document.getElementById('status')?.textContent,
    typed: document.getElementById('code')?.value,
  })).catch((error) => ({ state: `(${error.message})` }));
  return `the viewer is ${shown.state} showing ${JSON.stringify(shown.status)} with ${JSON.stringify(shown.typed)} typed, at ${viewer.url()}`;
}

/**
 * What both rigs read off the agent's main page (`rig.main`) and the
 * viewer's (`rig.viewer`, tapped before its scripts ran).
 */
export function sessionReaders(rig) {
  return {
    agentText: (selector) => rig.main.$eval(selector, (el) => el.textContent),
    async agentButton(text) {
      for (const button of await rig.main.$$('#actions button')) {
        if ((await button.evaluate((el) => el.textContent)) === text) return button;
      }
      return null;
    },
    viewerState: () => rig.viewer.$eval('#conn-state', (el) => el.dataset.state),
    /** Start on the agent, join from the viewer with the code shown; returns the code. */
    async requestJoin() {
      await (await waitFor(() => rig.agentButton('지원 받기'), { what: 'the start button' })).click();
      const code = await waitFor(async () => {
        const text = await rig.agentText('#code');
        return /^\d{4} \d{4}$/.test(text) ? text : null;
      }, { timeout: 30000, what: 'the access code' });
      await joinFromViewer(rig.viewer, code);
      await rig.waitForJoinRequest(code);
      return code;
    },
    /**
     * Waits for the agent to show the join request with its approve button;
     * otherwise says what each side shows: the request may have been lost
     * anywhere on the way.
     */
    async waitForJoinRequest(code, { timeout = 30000 } = {}) {
      try {
        return await waitFor(() => rig.agentButton('접속 승인'), { timeout, what: 'the join request on the agent' });
      } catch (error) {
        const body = await rig.main.$eval('body', (el) => el.innerText.replace(/\s+/g, ' ')).catch((e) => `(${e.message})`);
        error.message += `: the agent shows ${JSON.stringify(body.slice(0, 300))} (its code ${code}); ${await viewerShows(rig.viewer)}`;
        error.message += `; ${pageReport(rig.viewer)}`;
        error.message += `\ndevelopment server said: ${rig.serverOutput().slice(-2000)}\nagent said: ${rig.agent.output().slice(-2000)}`;
        throw error;
      }
    },
    tapped: () => rig.viewer.evaluate(() => ({ signals: window.__signals.slice(), frames: window.__frames.slice() })),
  };
}

/** The viewer's picture canvas as {width, height, data: RGBA Buffer}. */
export async function readCanvas(page) {
  const { width, height, data } = await page.evaluate(() => {
    const canvas = document.getElementById('screen');
    const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let text = '';
    for (let i = 0; i < pixels.length; i += 0x8000) text += String.fromCharCode(...pixels.subarray(i, i + 0x8000));
    return { width: canvas.width, height: canvas.height, data: btoa(text) };
  });
  return { width, height, data: Buffer.from(data, 'base64') };
}

/**
 * Mean absolute channel difference and the share of pixels off by more than
 * 48 in some channel (JPEG at quality 62 stays well inside both).
 */
export function comparePixels(a, b) {
  const pixels = Math.min(a.length, b.length) / 4;
  let sum = 0;
  let bad = 0;
  for (let p = 0; p < pixels; p += 1) {
    let worst = 0;
    for (let c = 0; c < 3; c += 1) {
      const d = Math.abs(a[p * 4 + c] - b[p * 4 + c]);
      sum += d;
      if (d > worst) worst = d;
    }
    if (worst > 48) bad += 1;
  }
  return { mean: +(sum / (pixels * 3)).toFixed(2), badShare: +(bad / pixels).toFixed(4), sizes: [a.length, b.length] };
}

/**
 * Waits until the agent runs `count` capture and `count` stream threads: one
 * each while live (a second would be a run that never ended), none after.
 */
export function sessionThreadsReach(pid, count) {
  return waitFor(() => {
    const threads = threadsOf(pid);
    if (!threads) return false; // the agent is gone
    const running = (name) => threads.filter((t) => t.name === name).length;
    return running('capture') === count && running('stream') === count;
  }, { timeout: 5000, what: `${count} capture and ${count} stream threads` });
}
