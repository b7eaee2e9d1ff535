// One support session end to end: the real agent on an Xvfb screen (its main
// page driven over CDP), the real development server, and the supporter's
// viewer in headless Chromium. Everything runs inside a private network
// namespace (with-test-net); outside one, the file re-runs itself there.
//
// Needs: <build>/src/shell/agent, <build>/tools/devserver/devserver, Xvfb,
// /usr/bin/chromium, xsetroot, xmessage, xev, xdotool, ImageMagick's import.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { networkInterfaces, tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import { chromium } from 'playwright-core';

import { agentBinary, artifactsDir, buildDir, repoRoot, sharedDir, startAgent, startX, waitFor } from './support/agent.js';

const here = fileURLToPath(import.meta.url);
const WITH_TEST_NET = path.join(sharedDir, 'tools/with-test-net');
const devserverBinary = path.join(buildDir, 'tools/devserver/devserver');
const missing = [agentBinary, devserverBinary].filter((file) => !existsSync(file));
const insideTestNet = Boolean(networkInterfaces().tn0);
const WIDTH = 1280;
const HEIGHT = 800;
const XEV = { x: 760, y: 120, w: 360, h: 260 };
const MDNS_OFF = '--disable-features=WebRtcHideLocalIpsWithMdns';

if (!insideTestNet) {
  test('session end to end (in a private network namespace)', { skip: missing.length > 0 && `missing ${missing.join(', ')}`, timeout: 600000 }, () => {
    const env = { ...process.env };
    delete env.NODE_TEST_CONTEXT; // the inner run reports on its own
    const run = spawnSync(WITH_TEST_NET, [process.execPath, '--test', '--test-reporter=spec', here], {
      env,
      encoding: 'utf8',
      timeout: 580000,
    });
    const output = `${run.stdout ?? ''}${run.stderr ?? ''}`;
    process.stdout.write(output.replace(/^/gm, '# '));
    assert.equal(run.status, 0, output.slice(-6000));
    assert.doesNotMatch(output, /^\s*ℹ skipped [1-9]/m, 'the inner run skipped tests');
  });
} else {
  defineSession();
}

function defineSession() {
  let x;
  let devserver;
  let agent;
  let main;
  let browser;
  let viewer;
  let xev;
  let note;
  let xevOutput = '';
  let xevWindow;
  let viewerProfile;
  let devserverOutput = '';
  const skip = missing.length > 0 ? `missing ${missing.join(', ')}` : false;

  before(async () => {
    if (skip) return;
    mkdirSync(artifactsDir, { recursive: true });
    x = await startX({ width: WIDTH, height: HEIGHT });
    // A plain background; the agent's window, xev and a text window give the
    // picture its edges.
    execFileSync('xsetroot', ['-display', x.display, '-solid', '#2a5d84']);
    note = spawn('xmessage', ['-display', x.display, '-geometry', '+560+520', '-bg', '#f4e3b5', '-fg', '#222222', 'Palomir e2e: a window to compare the picture by'], { stdio: 'ignore' });
    xev = spawn('xev', ['-display', x.display, '-geometry', `${XEV.w}x${XEV.h}+${XEV.x}+${XEV.y}`, '-name', 'e2e-target', '-event', 'keyboard', '-event', 'button'], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    xev.stdout.on('data', (d) => {
      xevOutput += String(d);
    });
    xevWindow = await waitFor(() => {
      const out = execFileSync('xdotool', ['search', '--name', 'e2e-target'], { env: { ...process.env, DISPLAY: x.display }, encoding: 'utf8' });
      return out.trim().split('\n')[0] || null;
    }, { what: 'the xev window' });

    devserver = spawn(devserverBinary, ['--viewer-dir', path.join(repoRoot, 'tools/viewer')], { stdio: ['ignore', 'pipe', 'pipe'] });
    devserver.stdout.on('data', (d) => {
      devserverOutput += String(d);
    });
    devserver.stderr.on('data', (d) => {
      devserverOutput += String(d);
    });
    await waitFor(async () => (await fetch('http://127.0.0.1:43128/')).ok, { what: 'the development server' });

    agent = await startAgent({ display: x.display, env: { QTWEBENGINE_CHROMIUM_FLAGS: MDNS_OFF } });
    main = await agent.page('index.html');

    viewerProfile = mkdtempSync(path.join(tmpdir(), 'palomir-viewer-'));
    browser = await chromium.launch({
      executablePath: process.env.PALOMIR_CHROMIUM ?? '/usr/bin/chromium',
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run', MDNS_OFF],
    });
    const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
    await context.addInitScript(tapViewer);
    viewer = await context.newPage();
    await viewer.goto('http://127.0.0.1:43128/');
  });

  after(async () => {
    await browser?.close().catch(() => {});
    await agent?.stop().catch(() => {});
    if (devserver && devserver.exitCode === null) devserver.kill('SIGTERM');
    if (xev && xev.exitCode === null) xev.kill('SIGTERM');
    if (note && note.exitCode === null) note.kill('SIGTERM');
    await x?.stop();
    if (viewerProfile) rmSync(viewerProfile, { recursive: true, force: true });
  });

  const agentText = (selector) => main.$eval(selector, (el) => el.textContent);
  async function agentButton(text) {
    const buttons = await main.$$('#actions button');
    for (const button of buttons) {
      if ((await button.evaluate((el) => el.textContent)) === text) return button;
    }
    return null;
  }
  const viewerState = () => viewer.$eval('#conn-state', (el) => el.dataset.state);
  const tapped = () => viewer.evaluate(() => ({ signals: window.__signals.slice(), frames: window.__frames.slice() }));
  const env = () => ({ ...process.env, DISPLAY: x.display });

  let code;
  let liveThreads = 0;

  test('the agent gets a code and the supporter asks to join; nothing arrives before approval', { skip, timeout: 90000 }, async () => {
    await (await waitFor(() => agentButton('지원 받기'), { what: 'the start button' })).click();
    const shown = await waitFor(async () => {
      const text = await agentText('#code');
      return /^\d{4} \d{4}$/.test(text) ? text : null;
    }, { what: 'the access code' });
    assert.equal(await agentText('#status'), '접속 코드를 지원자에게 알려주세요. 연결을 기다리는 중…');
    code = shown;

    await viewer.fill('#code', code);
    await viewer.click('#join-button');
    await waitFor(() => agentButton('접속 승인'), { what: 'the join request on the agent' });
    assert.equal(await agentText('#status'), '지원자가 접속을 요청했습니다. 승인하면 바로 화면이 공유됩니다.');
    await sleep(2000); // the agent has made its offer and candidates by now
    const { signals, frames } = await tapped();
    assert.deepEqual(signals.filter((s) => s.type === 'signal'), [], 'no signal before approval');
    assert.deepEqual(frames, []);
  });

  test('after approval the viewer shows the screen', { skip, timeout: 120000 }, async () => {
    await (await agentButton('접속 승인')).click();
    await waitFor(async () => (await viewerState()) === 'live', { timeout: 30000, what: 'the viewer to go live' });
    const { signals } = await tapped();
    assert.equal(signals.find((s) => s.type === 'signal')?.kind, 'offer', 'the offer comes first');
    await waitFor(async () => {
      const { frames } = await tapped();
      return frames.some((f) => f.key === 1 && f.w === WIDTH && f.h === HEIGHT);
    }, { timeout: 30000, what: 'a key frame of the whole screen' });
    await waitFor(() => viewer.$eval('#placeholder', (el) => el.hidden), { what: 'the picture' });
    await sleep(1500); // let the stream settle
    const screen = grabScreen(x.display);
    const canvas = await readCanvas(viewer);
    assert.equal(canvas.width, WIDTH);
    assert.equal(canvas.height, HEIGHT);
    const diff = compare(screen, canvas.data);
    assert.ok(diff.mean < 6 && diff.badShare < 0.01, `canvas differs from the screen: ${JSON.stringify(diff)}`);
    liveThreads = unnamedThreads(agent.pid);
    await main.screenshot({ path: path.join(artifactsDir, 'e2e-agent-live.png') });
    await viewer.screenshot({ path: path.join(artifactsDir, 'e2e-viewer-live.png') });
  });

  test('a window moved on the screen arrives as a non-key frame', { skip, timeout: 60000 }, async () => {
    const before = (await tapped()).frames.length;
    execFileSync('xdotool', ['windowmove', xevWindow, String(XEV.x - 40), String(XEV.y + 30)], { env: env() });
    XEV.x -= 40;
    XEV.y += 30;
    const fresh = await waitFor(async () => {
      const { frames } = await tapped();
      return frames.length > before ? frames.slice(before) : null;
    }, { what: 'frames after the move' });
    assert.ok(fresh.every((f) => f.key === 0), JSON.stringify(fresh.slice(0, 3)));
    await sleep(1500);
    const diff = compare(grabScreen(x.display), (await readCanvas(viewer)).data);
    assert.ok(diff.mean < 6 && diff.badShare < 0.01, `after the move: ${JSON.stringify(diff)}`);
  });

  test('a click and typed text from the viewer reach an X client on the shared screen', { skip, timeout: 60000 }, async () => {
    const box = await viewer.$eval('#screen', (el) => {
      const r = el.getBoundingClientRect();
      return { left: r.left, top: r.top, width: r.width, height: r.height };
    });
    const cx = XEV.x + XEV.w / 2;
    const cy = XEV.y + XEV.h / 2;
    await viewer.mouse.click(box.left + (cx / WIDTH) * box.width, box.top + (cy / HEIGHT) * box.height);
    await waitFor(() => /ButtonPress event/.test(xevOutput) && /ButtonRelease event/.test(xevOutput), { what: 'the click in xev' });
    // There is no window manager to give the clicked window the focus.
    execFileSync('xdotool', ['windowfocus', '--sync', xevWindow], { env: env() });
    await viewer.fill('#text-input', 'hello');
    await viewer.click('#text-send');
    await waitFor(() => {
      const keys = [...xevOutput.matchAll(/KeyPress event[\s\S]*?keysym 0x[0-9a-f]+, (\w+)\)/g)].map((m) => m[1]);
      return keys.join('').includes('hello');
    }, { what: 'typed text in xev' }).catch((error) => {
      throw new Error(`${error.message}; xev saw:\n${xevOutput.slice(-3000)}`);
    });
  });

  test('즉시 종료 ends the viewer\'s session and stops the stream', { skip, timeout: 60000 }, async () => {
    await (await agentButton('즉시 종료')).click();
    await waitFor(async () => (await viewerState()) === 'ended', { what: 'the viewer to end' });
    assert.equal(await agentText('#status'), '지원을 종료했습니다.');
    assert.equal(await agentText('#code'), '--------');
    await main.screenshot({ path: path.join(artifactsDir, 'e2e-agent-ended.png') });
    await viewer.screenshot({ path: path.join(artifactsDir, 'e2e-viewer-ended.png') });
    const count = (await tapped()).frames.length;
    execFileSync('xdotool', ['windowmove', xevWindow, '100', '100'], { env: env() });
    await sleep(1500);
    assert.equal((await tapped()).frames.length, count, 'no frames after the end');
    // Capture and stream threads (unnamed, so they carry the process name)
    // have ended.
    await waitFor(() => unnamedThreads(agent.pid) <= liveThreads - 2, { timeout: 5000, what: 'the capture and stream threads to end' });
    assert.doesNotMatch(agent.output(), /capture error/);
  });

  // Kept for diagnosis when something above fails.
  after(() => {
    if (process.env.PALOMIR_E2E_VERBOSE) {
      console.log(devserverOutput);
      console.log(agent?.output());
    }
  });
}

// Runs in the viewer page before its scripts: records the signaling messages
// it receives and the header of every frame message on "frames".
function tapViewer() {
  window.__signals = [];
  window.__frames = [];
  const NativeWebSocket = window.WebSocket;
  window.WebSocket = class extends NativeWebSocket {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', (event) => {
        try {
          const message = JSON.parse(event.data);
          window.__signals.push({ type: message.type, kind: message.payload?.kind });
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
      this.addEventListener('datachannel', ({ channel }) => {
        if (channel.label !== 'frames') return;
        const order = [];
        channel.addEventListener('message', (event) => {
          const slot = { key: -1 };
          order.push(slot);
          window.__frames.push(slot);
          const read = (buffer) => {
            const b = new Uint8Array(buffer, 0, Math.min(10, buffer.byteLength));
            Object.assign(slot, { key: b[3], w: b[4] | (b[5] << 8), h: b[6] | (b[7] << 8), tiles: b[8] | (b[9] << 8) });
          };
          if (event.data instanceof ArrayBuffer) read(event.data);
          else event.data.arrayBuffer().then(read);
        });
      });
    }
  };
}

// Threads of the agent process that were never named: the detached capture
// and stream threads among them.
function unnamedThreads(pid) {
  const tasks = readdirSync(`/proc/${pid}/task`);
  return tasks.filter((task) => {
    try {
      return readFileSync(`/proc/${pid}/task/${task}/comm`, 'utf8').trim() === 'agent';
    } catch {
      return false;
    }
  }).length;
}

function grabScreen(display) {
  return execFileSync('import', ['-display', display, '-window', 'root', '-depth', '8', 'rgba:-'], { maxBuffer: 64 << 20 });
}

async function readCanvas(page) {
  const { width, height, data } = await page.evaluate(() => {
    const canvas = document.getElementById('screen');
    const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let text = '';
    for (let i = 0; i < pixels.length; i += 0x8000) text += String.fromCharCode(...pixels.subarray(i, i + 0x8000));
    return { width: canvas.width, height: canvas.height, data: btoa(text) };
  });
  return { width, height, data: Buffer.from(data, 'base64') };
}

// Mean absolute channel difference and the share of pixels off by more than
// 48 in some channel (JPEG at quality 62 stays well inside both).
function compare(a, b) {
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
