// A support session across the test network of tools/testnet/lab.mjs: the
// real agent in the agent namespace behind the emulated wire, the viewer
// (headless Chromium) in the viewer namespace, coturn and the development
// server in the relay namespace between them. The two peers reach each other
// only through the TURN relay. The X server, xev and the test itself stay in
// the test's own namespace; the agent reaches X through its socket file.
//
//   const rig = await startNetRig({ turn: true });
//   await rig.goLive();
//   await rig.lab.shape({...}); await rig.lab.linkDown();
//   rig.tapped() -> { signals, frames: [{ key, w, h, tiles, bytes, at, quality }] }
//   await rig.selectedPair('agent' | 'viewer')
//   await rig.stop();
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import { after, before } from 'node:test';
import path from 'node:path';

import { CHROMIUM, launchBrowser } from '../../browser/support/browser.js';
import { agentBinary, artifactsDir, grabScreen, repoRoot, startAgent, startX, waitFor, X_CLIENT_LIMIT_MS } from '../../e2e/support/agent.js';
import { MDNS_OFF, ROOT_COLOR, comparePixels, devserverBinary, readCanvas, sessionReaders, watchPage } from '../../e2e/support/session-rig.js';
import { ADDRESSES, createLab, labUnavailable } from '../../../tools/testnet/lab.mjs';
import { TURNSERVER, startTurn } from '../../../tools/testnet/turn.mjs';

export { ROOT_COLOR, comparePixels, grabScreen, readCanvas, waitFor, artifactsDir };

const SIGNAL_PORT = 43128;
const SETUP_LIMIT_MS = 150000;
const UPDATE_PORT = 43127;

/** Why the network scenarios cannot run here, or false. */
export function netSkipReason() {
  const lab = labUnavailable();
  if (lab) return lab;
  const missing = [agentBinary, devserverBinary, TURNSERVER, CHROMIUM].filter((file) => !existsSync(file));
  return missing.length > 0 ? `missing ${missing.join(', ')}` : false;
}

/**
 * A rig for the enclosing describe block: started before its tests (with
 * `live`, taken live too) and stopped after them, each within a limit. The
 * returned object stands for the rig from the first test on.
 */
export function netRigForSuite(options, { live = false } = {}) {
  let current = null;
  before(async () => {
    if (netSkipReason()) return;
    current = await startNetRig(options);
    if (live) await current.goLive();
  }, { timeout: 240000 });
  after(async () => {
    if (current && process.env.PALOMIR_E2E_VERBOSE) console.log(current.serverOutput(), current.agent?.output(), current.turn?.log());
    await current?.stop();
  }, { timeout: 90000 });
  return new Proxy({}, { get: (_, key) => current?.[key] });
}

// JPEG quality from the first tile's luminance DC quantiser (libjpeg's
// scaling of the standard table): the stream loop uses 62, or 42 while
// congested.
export const DC_QUANTISER = Object.freeze({ 12: 62, 19: 42 });

/**
 * The rig. `turn: false` hands the peers no relay: they then have no path
 * at all. `seed` fixes the wire's loss pattern. `receipts: false` keeps the
 * viewer's frame receipts from leaving it, so the agent paces by its send
 * buffer alone (for comparison in bench/).
 */
export async function startNetRig({ turn = true, seed = 1, width = 1280, height = 800, receipts = true } = {}) {
  const children = [];
  const rig = { width, height, xev: { x: 760, y: 120, w: 360, h: 260 }, load: { x: 440, y: 640 } };
  let xevOutput = '';
  let serverOutput = '';
  // Set-up runs against a deadline and names the step it was in when it
  // missed it: a hang here must not hold the suite until its limit.
  let step = 'the test network';
  let abandoned = false;
  const at = (name) => {
    if (abandoned) throw new Error('set-up abandoned');
    step = name;
  };
  const setUp = async () => {
    mkdirSync(artifactsDir, { recursive: true });
    rig.lab = await createLab({ seed });
    const { lab } = rig;

    at('coturn');
    if (turn) rig.turn = await startTurn(lab);
    at('the dev server');
    const turnArgs = rig.turn ? ['--turn-secret', rig.turn.secret, '--turn-url', rig.turn.url, '--turn-ttl', '600'] : [];
    const server = lab.spawn('relay', devserverBinary, ['--viewer-dir', path.join(repoRoot, 'tools/viewer'), ...turnArgs], {
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    children.push(server);
    const listening = new Promise((resolve, reject) => {
      server.stdout.on('data', (d) => {
        serverOutput += String(d);
        if (serverOutput.includes(`signaling: ws://127.0.0.1:${SIGNAL_PORT}/ws`)) resolve();
      });
      server.once('exit', (code) => reject(new Error(`devserver exited (${code}): ${serverOutput}`)));
    });
    server.stderr.on('data', (d) => {
      serverOutput += String(d);
    });
    await listening;
    at('the forwarders');
    // The dev server keeps to its loopback; the peers come to it over their
    // links, to the relay namespace's public address.
    for (const port of [SIGNAL_PORT, UPDATE_PORT]) {
      await lab.forward('relay', `tcp:${ADDRESSES.service}:${port}`, `tcp:127.0.0.1:${port}`);
      await lab.forward('agent', `tcp:127.0.0.1:${port}`, `tcp:${ADDRESSES.service}:${port}`);
    }
    await lab.forward('viewer', `tcp:127.0.0.1:${SIGNAL_PORT}`, `tcp:${ADDRESSES.service}:${SIGNAL_PORT}`);

    at('the X server');
    rig.x = await startX({ width, height });
    const display = rig.x.display;
    rig.env = { ...process.env, DISPLAY: display };
    execFileSync('xsetroot', ['-display', display, '-solid', `#${ROOT_COLOR.map((c) => c.toString(16).padStart(2, '0')).join('')}`], { timeout: X_CLIENT_LIMIT_MS });
    // The load: a window the tests drag around to keep the picture changing.
    children.push(
      spawn('xmessage', ['-display', display, '-geometry', `+${rig.load.x}+${rig.load.y}`, '-bg', '#f4e3b5', '-fg', '#222222', '-name', 'net-load',
        'Palomir network test: this window moves while the link is shaped.\nThe quick brown fox jumps over the lazy dog 0123456789'], { stdio: 'ignore' }),
    );
    at('xev and the load window');
    const xevProcess = spawn('xev', ['-display', display, '-geometry', `${rig.xev.w}x${rig.xev.h}+${rig.xev.x}+${rig.xev.y}`, '-name', 'net-target', '-event', 'keyboard', '-event', 'button'], {
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    children.push(xevProcess);
    xevProcess.stdout.on('data', (d) => {
      xevOutput += String(d);
    });
    const windowId = (name) => execFileSync('xdotool', ['search', '--name', name], { env: rig.env, encoding: 'utf8', timeout: X_CLIENT_LIMIT_MS }).trim().split('\n')[0] || null;
    rig.xevWindow = await waitFor(() => windowId('net-target'), { what: 'the xev window' });
    rig.loadWindow = await waitFor(() => windowId('net-load'), { what: 'the load window' });

    at('the agent');
    rig.agent = await startAgent({
      display,
      env: { QTWEBENGINE_CHROMIUM_FLAGS: MDNS_OFF },
      prefix: lab.enter('agent'),
      reach: (port) => lab.expose('agent', port),
    });
    at("the agent's main page");
    rig.main = await rig.agent.page('index.html');
    await rig.main.evaluate(recordAgent);

    at("the viewer's browser");
    rig.browser = await launchBrowser({ args: [MDNS_OFF], executablePath: lab.wrapper('viewer', CHROMIUM) });
    const context = await rig.browser.createBrowserContext();
    rig.viewer = await context.newPage();
    await rig.viewer.setViewport({ width: 1400, height: 900 });
    await rig.viewer.evaluateOnNewDocument(tapViewer, { dcQuantiser: DC_QUANTISER, receipts });
    watchPage(rig.viewer);
    at('the viewer page');
    await rig.viewer.goto(`http://127.0.0.1:${SIGNAL_PORT}/`);
    at('done');
  };
  let timer;
  const settingUp = setUp();
  try {
    await Promise.race([
      settingUp,
      new Promise((resolve, reject) => {
        timer = setTimeout(() => reject(new Error(`the network rig's set-up took over ${SETUP_LIMIT_MS / 1000} s; it was starting ${step}`)), SETUP_LIMIT_MS);
      }),
    ]);
  } catch (error) {
    abandoned = true;
    await stopAll();
    // What the abandoned set-up still brings up once its step returns goes too.
    settingUp.catch(() => {}).finally(() => stopAll());
    throw error;
  } finally {
    clearTimeout(timer);
  }

  async function stopAll() {
    await rig.browser?.close().catch(() => {});
    await rig.agent?.stop().catch(() => {});
    for (const child of children) if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    await rig.x?.stop();
    await rig.turn?.stop();
    await rig.lab?.close();
  }

  /** The agent page's RTCPeerConnections (found on its heap: the page keeps them to itself). */
  async function agentObjects(prototype) {
    const proto = await rig.main.evaluateHandle((name) => globalThis[name].prototype, prototype);
    const found = await rig.main.queryObjects(proto);
    await proto.dispose();
    return found;
  }

  Object.assign(rig, {
    stop: stopAll,
    xevOutput: () => xevOutput,
    serverOutput: () => serverOutput,
    ...sessionReaders(rig),
    /** Every status text the agent has shown, with the time it appeared. */
    statusLog: () => rig.main.evaluate(() => window.__netStatus.slice()),
    framesSince: (count) => rig.viewer.evaluate((n) => window.__frames.slice(n), count),
    frameCount: () => rig.viewer.evaluate(() => window.__frames.length),

    /** The selected candidate pair of the current peer connection on one side, from getStats. */
    async selectedPair(side) {
      if (side === 'viewer') {
        return rig.viewer.evaluate(async (read) => {
          const pc = window.__peers.findLast((p) => p.connectionState !== 'closed');
          // eslint-disable-next-line no-new-func
          return pc ? new Function(`return (${read})`)()(pc) : null;
        }, readSelectedPair.toString());
      }
      const peers = await agentObjects('RTCPeerConnection');
      try {
        return await peers.evaluate(async (list, read) => {
          const pc = list.findLast((p) => p.connectionState !== 'closed');
          // eslint-disable-next-line no-new-func
          return pc ? new Function(`return (${read})`)()(pc) : null;
        }, readSelectedPair.toString());
      } finally {
        await peers.dispose();
      }
    },
    /** The agent's connection state (of its newest peer connection), or null. */
    async agentConnectionState() {
      const peers = await agentObjects('RTCPeerConnection');
      try {
        return await peers.evaluate((list) => list.at(-1)?.connectionState ?? null);
      } finally {
        await peers.dispose();
      }
    },
    /**
     * Samples the agent's open "frames" data channel's buffered amount every
     * 20 ms until stopBuffered(); the samples are [time, bytes].
     */
    async startBuffered() {
      const channels = await agentObjects('RTCDataChannel');
      try {
        await channels.evaluate((list) => {
          const frames = list.filter((c) => c.label === 'frames' && c.readyState === 'open').at(-1);
          if (!frames) throw new Error('no open frames channel on the agent');
          clearInterval(window.__netBufferedTimer);
          window.__netBuffered = [];
          window.__netBufferedTimer = setInterval(() => window.__netBuffered.push([Date.now(), frames.bufferedAmount]), 20);
        });
      } finally {
        await channels.dispose();
      }
    },
    stopBuffered: () => rig.main.evaluate(() => {
      clearInterval(window.__netBufferedTimer);
      return window.__netBuffered.slice();
    }),
    /** frame_ack calls the agent's page made: { at, congested }. */
    acks: () => rig.main.evaluate(() => window.__netAcks.slice()),
    /** When the agent's page invoked request_keyframe. */
    keyframeRequests: () => rig.main.evaluate(() => window.__netKeyframes.slice()),
    /** What the agent's page handed to "frames": { messages, bytes, throws, peak }. */
    sentFrames: () => rig.main.evaluate(() => ({ ...window.__netSent })),

    /** Moves an X window; resolves when xdotool has done it. */
    moveWindow(id, x, y) {
      return runXdotool(['windowmove', '--sync', id, String(x), String(y)]);
    },
    /**
     * Drags the load window back and forth for `seconds` (one move per
     * `stepMs`) in one xdotool run; resolves when it is done.
     */
    dragLoad({ seconds, stepMs = 50, span = 520 }) {
      const steps = Math.max(1, Math.round((seconds * 1000) / stepMs));
      const args = [];
      for (let i = 0; i < steps; i += 1) {
        const phase = i % 40;
        const dx = phase < 20 ? phase * (span / 20) : (40 - phase) * (span / 20);
        args.push('windowmove', '--sync', rig.loadWindow, String(Math.round(rig.load.x + dx)), String(rig.load.y + (i % 5) * 6), 'sleep', String(stepMs / 1000));
      }
      return runXdotool(args);
    },
    /**
     * Time from moving the xev window to `to` until the viewer's canvas shows
     * it there (its centre turns white) or, with `away`, until the spot it
     * left shows the root colour again. Waits at most `timeoutMs`.
     */
    async changeToDisplay(to, { away = null, timeoutMs = 20000 } = {}) {
      const spot = away ?? { x: to.x + rig.xev.w / 2, y: to.y + rig.xev.h / 2 };
      const already = await rig.viewer.evaluate(({ x, y, white, root }) => {
        window.__seenAt = 0;
        const ctx = document.getElementById('screen').getContext('2d', { willReadFrequently: true });
        const hit = () => {
          const [r, g, b] = ctx.getImageData(x, y, 1, 1).data;
          return white ? r > 200 && g > 200 && b > 200 : Math.abs(r - root[0]) + Math.abs(g - root[1]) + Math.abs(b - root[2]) < 40;
        };
        if (hit()) return true;
        const check = () => {
          if (hit()) window.__seenAt = Date.now();
          else requestAnimationFrame(check);
        };
        requestAnimationFrame(check);
        return false;
      }, { x: Math.round(spot.x), y: Math.round(spot.y), white: !away, root: ROOT_COLOR });
      if (already) throw new Error(`the viewer already shows the change at ${JSON.stringify(spot)}`);
      const t0 = Date.now();
      await rig.moveWindow(rig.xevWindow, to.x, to.y);
      rig.xev.x = to.x;
      rig.xev.y = to.y;
      const handle = await rig.viewer.waitForFunction(() => window.__seenAt, { timeout: timeoutMs, polling: 'raf' });
      const seen = await handle.jsonValue();
      rig.lastSeenAt = seen;
      return seen - t0;
    },
    async approve() {
      await (await rig.agentButton('접속 승인')).click();
    },
    /** Approve and wait for the first whole-screen key frame and the picture. */
    async goLive({ timeout = 60000 } = {}) {
      await rig.requestJoin();
      await rig.approve();
      await rig.waitForPicture({ timeout });
    },
    /** The viewer live, a whole-screen key frame among the frames after the first `since`, and the picture shown. */
    async waitForPicture({ timeout = 60000, since = 0 } = {}) {
      await waitFor(async () => (await rig.viewerState()) === 'live', { timeout, what: 'the viewer to go live' });
      await waitFor(async () => (await rig.framesSince(since)).some((f) => f.key === 1 && f.w === width && f.h === height), {
        timeout,
        what: 'a key frame of the whole screen',
      });
      await waitFor(() => rig.viewer.$eval('#placeholder', (el) => el.hidden), { timeout, what: 'the picture' });
    },
    /**
     * Waits until the viewer's canvas matches the X screen (JPEG at quality
     * 42 or 62 stays inside the bounds); resolves the last comparison.
     */
    async pictureMatches({ timeout = 30000, what = 'the picture' } = {}) {
      let last = null;
      try {
        return await waitFor(async () => {
          const canvas = await readCanvas(rig.viewer);
          if (canvas.width !== width || canvas.height !== height) return null;
          last = comparePixels(grabScreen(display()), canvas.data);
          return last.mean < 6 && last.badShare < 0.01 ? last : null;
        }, { timeout, interval: 250, what });
      } catch (error) {
        throw new Error(`${error.message}: the canvas still differs from the screen: ${JSON.stringify(last)}`);
      }
    },
    /** Clicks the middle of the xev window in the viewer's picture, then types `text` on the picture. */
    async clickAndType(text) {
      const box = await rig.viewer.$eval('#screen', (el) => {
        const r = el.getBoundingClientRect();
        return { left: r.left, top: r.top, width: r.width, height: r.height };
      });
      const cx = rig.xev.x + rig.xev.w / 2;
      const cy = rig.xev.y + rig.xev.h / 2;
      await rig.viewer.mouse.click(box.left + (cx / width) * box.width, box.top + (cy / height) * box.height);
      // There is no window manager to give the clicked window the focus.
      await runXdotool(['windowfocus', '--sync', rig.xevWindow]);
      await rig.viewer.focus('#stage');
      for (const ch of text) await rig.viewer.keyboard.press(ch);
    },
    /** The keys xev saw pressed, in order (one letter or digit each). */
    xevKeys: () => [...xevOutput.matchAll(/KeyPress event[\s\S]*?keysym 0x[0-9a-f]+, (\w+)\)/g)].map((m) => m[1]),
    xevClicks: () => (xevOutput.match(/ButtonPress event/g) ?? []).length,
  });

  function display() {
    return rig.x.display;
  }

  function runXdotool(args) {
    return new Promise((resolve, reject) => {
      const child = spawn('xdotool', args, { env: rig.env, stdio: ['ignore', 'ignore', 'pipe'] });
      let errors = '';
      child.stderr.on('data', (d) => {
        errors += String(d);
      });
      child.once('error', reject);
      child.once('exit', (code) => (code === 0 ? resolve() : reject(new Error(`xdotool ${args.slice(0, 4).join(' ')}…: ${code} ${errors}`))));
    });
  }

  return rig;
}

// In the agent's main page: every status text with its time, every
// frame_ack and request_keyframe the page hands to the shell (seen on the web
// channel's transport), and what the page hands to the "frames" data channel:
// messages, bytes, refused sends and the highest buffered amount after a send.
function recordAgent() {
  window.__netStatus = [];
  window.__netAcks = [];
  window.__netKeyframes = [];
  window.__netSent = { messages: 0, bytes: 0, throws: 0, peak: 0 };
  const nativeSend = RTCDataChannel.prototype.send;
  RTCDataChannel.prototype.send = function send(data) {
    if (this.label !== 'frames') return nativeSend.call(this, data);
    try {
      nativeSend.call(this, data);
    } catch (error) {
      window.__netSent.throws += 1;
      throw error;
    }
    window.__netSent.messages += 1;
    window.__netSent.bytes += data?.byteLength ?? 0;
    window.__netSent.peak = Math.max(window.__netSent.peak, this.bufferedAmount);
  };
  let last = null;
  const note = () => {
    const text = document.getElementById('status')?.textContent ?? null;
    if (text !== null && text !== last) {
      last = text;
      window.__netStatus.push({ at: Date.now(), text });
    }
  };
  new MutationObserver(note).observe(document.getElementById('app'), { subtree: true, childList: true, characterData: true });
  note();
  const transport = globalThis.qt?.webChannelTransport;
  if (transport && typeof transport.send === 'function') {
    const send = transport.send.bind(transport);
    transport.send = (message) => {
      try {
        const data = JSON.parse(message);
        if (Array.isArray(data.args) && data.args[0] === 'frame_ack') {
          window.__netAcks.push({ at: Date.now(), congested: JSON.parse(data.args[1]).congested === true });
        }
        if (Array.isArray(data.args) && data.args[0] === 'request_keyframe') window.__netKeyframes.push(Date.now());
      } catch {
        // not a call we follow
      }
      send(message);
    };
  }
}

// The selected candidate pair of `pc` (run inside a page).
async function readSelectedPair(pc) {
  const stats = await pc.getStats();
  let pair = null;
  stats.forEach((report) => {
    if (report.type === 'transport' && report.selectedCandidatePairId) pair = stats.get(report.selectedCandidatePairId);
  });
  if (!pair) {
    stats.forEach((report) => {
      if (report.type === 'candidate-pair' && report.nominated && report.state === 'succeeded') pair = report;
    });
  }
  if (!pair) return null;
  const side = (id) => {
    const c = stats.get(id);
    return c ? { type: c.candidateType, address: c.address ?? c.ip, port: c.port, protocol: c.protocol, relayProtocol: c.relayProtocol ?? null } : null;
  };
  return {
    state: pair.state,
    local: side(pair.localCandidateId),
    remote: side(pair.remoteCandidateId),
    bytesSent: pair.bytesSent,
    bytesReceived: pair.bytesReceived,
    rtt: pair.currentRoundTripTime ?? null,
  };
}

// Runs in the viewer page before its scripts: its signaling messages, its
// peer connections, and each frame message's header, size, arrival time and
// JPEG quality (from the first tile's quantisation table).
function tapViewer({ dcQuantiser, receipts }) {
  window.__signals = [];
  window.__frames = [];
  window.__peers = [];
  const NativeWebSocket = window.WebSocket;
  window.WebSocket = class extends NativeWebSocket {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', (event) => {
        try {
          const message = JSON.parse(event.data);
          window.__signals.push({ type: message.type, kind: message.payload?.kind, at: Date.now() });
        } catch {
          // not ours to judge
        }
      });
    }
  };
  const quality = (b) => {
    // First tile record at 10, its JPEG at 22; DQT marker FF DB, table after 5 bytes.
    for (let i = 22; i + 5 < Math.min(b.length, 22 + 400); i += 1) {
      if (b[i] === 0xff && b[i + 1] === 0xdb) return dcQuantiser[b[i + 5]] ?? -b[i + 5];
    }
    return null;
  };
  const NativePeer = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends NativePeer {
    constructor(...args) {
      super(...args);
      window.__peers.push(this);
      this.addEventListener('datachannel', ({ channel }) => {
        if (channel.label !== 'frames') return;
        if (!receipts) channel.send = () => {};
        channel.addEventListener('message', (event) => {
          const slot = { key: -1, at: Date.now() };
          window.__frames.push(slot);
          const read = (buffer) => {
            const b = new Uint8Array(buffer);
            Object.assign(slot, { key: b[3], w: b[4] | (b[5] << 8), h: b[6] | (b[7] << 8), tiles: b[8] | (b[9] << 8), bytes: buffer.byteLength, quality: quality(b) });
          };
          if (event.data instanceof ArrayBuffer) read(event.data);
          else event.data.arrayBuffer().then(read);
        });
      });
    }
  };
}
