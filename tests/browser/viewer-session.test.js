// The supporter's viewer in Chromium against a scripted stand-in for the
// agent in a second Chromium, through the real dev server: the viewer joins
// by code, answers the offer, paints the frame messages it receives, and the
// stand-in receives its input, chat and annotation messages.
//
// WebRTC needs the private network namespace of with-test-net, and both
// browsers and the server must share it, so when started outside, the test
// runs itself again inside one.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { attribute, click, fill, launchBrowser, press, saveScreenshot } from './support/browser.js';
import { REPO_ROOT } from './support/static-server.js';
import { DEVSERVER, startDevserver } from '../tools/devserver-harness.js';
import { insideTestNet, reRunInTestNet, testNetSettled, WITH_TEST_NET } from '../e2e/support/session-rig.js';

const THIS_FILE = fileURLToPath(import.meta.url);
const FIXTURES = process.env.PALOMIR_FRAME_FIXTURES ?? path.join(REPO_ROOT, 'tests/fixtures/frames');
const WEBRTC_FLAGS = ['--disable-features=WebRtcHideLocalIpsWithMdns'];


function testNetUsable() {
  try {
    execFileSync(WITH_TEST_NET, ['true'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

if (!insideTestNet()) {
  test('viewer against a stand-in agent (inside with-test-net)', { skip: !testNetUsable() && 'with-test-net is not usable here (needs root)', timeout: 180000 }, () => {
    const run = reRunInTestNet(['--test', '--test-reporter=spec', THIS_FILE], { timeout: 170000 });
    assert.equal(run.status, 0, `${run.stdout}${run.stderr}`);
  });
} else {
  describe('viewer against a stand-in agent', { timeout: 120000 }, () => {
    let server;
    let standin;
    let viewerBrowser;
    let agentBrowser;
    let viewer;
    let agent;
    const errors = [];

    before(async () => {
      assert.ok(existsSync(DEVSERVER), `build the dev server first: ${DEVSERVER}`);
      await testNetSettled();
      server = await startDevserver();
      standin = await serveStandin();
      viewerBrowser = await launchBrowser({ args: WEBRTC_FLAGS });
      agentBrowser = await launchBrowser({ args: WEBRTC_FLAGS });
      viewer = await (await viewerBrowser.createBrowserContext()).newPage();
      await viewer.setViewport({ width: 1280, height: 800 });
      viewer.on('pageerror', (e) => errors.push(`pageerror: ${e.message}`));
      viewer.on('console', (m) => m.type() === 'error' && errors.push(`console: ${m.text()}`));
      agent = await (await agentBrowser.createBrowserContext()).newPage();
      agent.on('pageerror', (e) => errors.push(`agent pageerror: ${e.message}`));
      await viewer.goto(`${server.url}/`);
      await agent.goto(`${standin.url}/`);
    }, { timeout: 120000 });

    after(async () => {
      await viewerBrowser?.close();
      await agentBrowser?.close();
      await standin?.close();
      await server?.stop();
    }, { timeout: 60000 });

    const agentState = () => agent.evaluate(() => window.standin.out);
    const until = async (fn, what, ms = 20000) => {
      const end = Date.now() + ms;
      for (;;) {
        const value = await fn();
        if (value) return value;
        if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
        await new Promise((r) => setTimeout(r, 50));
      }
    };
    const pixel = (x, y) =>
      viewer.evaluate(([px, py]) => Array.from(document.getElementById('screen').getContext('2d').getImageData(px, py, 1, 1).data), [x, y]);
    const near = (got, want, tolerance = 48) => want.every((v, i) => Math.abs(got[i] - v) <= tolerance);

    test('joins by code, goes live over WebRTC with the four channels', async () => {
      const code = await agent.evaluate((wsUrl) => window.standin.start(wsUrl), server.wsUrl);
      assert.match(code, /^[0-9]{8}$/);
      await fill(viewer, '#code', `${code.slice(0, 4)} ${code.slice(4)}`);
      await click(viewer, '#join-button');
      await until(async () => (await attribute(viewer, '#conn-state', 'data-state')) === 'live', 'the viewer to go live');
      const out = await until(async () => {
        const s = await agentState();
        return s.open.length === 4 && s.remoteCandidates > 0 && s;
      }, 'the four channels to open at the agent and the viewer\'s ICE candidates');
      assert.deepEqual(out.open.sort(), ['chat', 'frames', 'input', 'tools']);
      assert.equal(await viewer.$eval('#status', (n) => n.textContent), '원격 지원 중입니다.');
    });

    test('frame messages are painted onto a canvas the size of the image', async () => {
      const messages = loadFrames();
      await agent.evaluate((list) => window.standin.sendFrames(list), messages.map((m) => m.bytes ?? m.build));
      await until(async () => {
        const size = await viewer.evaluate(() => [document.getElementById('screen').width, document.getElementById('screen').height]);
        if (size[0] !== 320 || size[1] !== 240) return false;
        return near(await pixel(95, 95), [255, 255, 0]);
      }, 'the update to be painted');
      const expected = [
        [[40, 30], [255, 0, 0]],
        [[240, 40], [0, 255, 0]],
        [[40, 200], [0, 0, 255]],
        [[200, 150], [255, 255, 255]],
        [[95, 95], [255, 255, 0]],
        [[288, 216], [0, 0, 0]],
      ];
      for (const [[x, y], rgb] of expected) {
        const got = await pixel(x, y);
        assert.ok(near(got, rgb), `pixel (${x}, ${y}) is ${got}, expected about ${rgb}`);
      }
      assert.equal(await viewer.$eval('#dropped', (n) => n.textContent), '손상 0');
      await until(async () => /^수신 [1-9]\d* fps$/.test(await viewer.$eval('#fps', (n) => n.textContent)), 'the frame rate to show');
    });

    test('a damaged frame message is dropped and counted, and the picture stays', async () => {
      await agent.evaluate(() => window.standin.sendDamaged());
      await until(async () => (await viewer.$eval('#dropped', (n) => n.textContent)) === '손상 1', 'the drop to be counted');
      assert.ok(near(await pixel(40, 30), [255, 0, 0]));
    });

    test('pointer, wheel, keys and text reach the agent as input events', async () => {
      const box = await (await viewer.$('#ink')).boundingBox();
      await viewer.mouse.move(box.x + box.width * 0.25, box.y + box.height * 0.75);
      await viewer.mouse.down({ button: 'left' });
      await viewer.mouse.up({ button: 'left' });
      await viewer.mouse.click(box.x + box.width * 0.5, box.y + box.height * 0.5, { button: 'right' });
      await viewer.mouse.wheel({ deltaX: 0, deltaY: 120 });
      await viewer.keyboard.down('Shift');
      await viewer.keyboard.press('KeyA');
      await viewer.keyboard.up('Shift');
      await fill(viewer, '#text-input', '안녕하세요 😀');
      await press(viewer, '#text-input', 'Enter');
      const inputs = await until(async () => {
        const list = (await agentState()).inputs;
        return list.some((e) => e.type === 'text') && list;
      }, 'the typed text');
      const moves = inputs.filter((e) => e.type === 'mouse_move');
      assert.ok(moves.some((e) => Math.abs(e.x - 0.25) < 0.01 && Math.abs(e.y - 0.75) < 0.01), JSON.stringify(moves));
      const down = inputs.find((e) => e.type === 'mouse_down');
      assert.deepEqual({ ...down, x: Math.round(down.x * 100), y: Math.round(down.y * 100) }, { type: 'mouse_down', button: 'left', x: 25, y: 75 });
      assert.ok(inputs.some((e) => e.type === 'mouse_up' && e.button === 'left'));
      assert.ok(inputs.some((e) => e.type === 'mouse_down' && e.button === 'right'));
      const wheel = inputs.find((e) => e.type === 'mouse_wheel');
      assert.ok(wheel && wheel.deltaY > 0 && wheel.deltaX === 0, JSON.stringify(wheel));
      assert.deepEqual(
        inputs.find((e) => e.type === 'key_down' && e.code === 'KeyA'),
        { type: 'key_down', key: 'A', code: 'KeyA', ctrlKey: false, altKey: false, shiftKey: true, metaKey: false },
      );
      assert.ok(inputs.some((e) => e.type === 'key_up' && e.code === 'ShiftLeft' && e.shiftKey === false));
      assert.deepEqual(inputs.find((e) => e.type === 'text'), { type: 'text', text: '안녕하세요 😀' });
    });

    test('chat goes both ways in the message form, shown as plain text', async () => {
      await fill(viewer, '#chat-input', '  도와드릴게요  ');
      await press(viewer, '#chat-input', 'Enter');
      const chats = await until(async () => {
        const c = (await agentState()).chats;
        return c.length > 0 && c;
      }, 'the chat line at the agent');
      assert.deepEqual(Object.keys(chats[0]), ['kind', 'id', 'text', 'at']);
      assert.equal(chats[0].kind, 'chat');
      assert.equal(chats[0].text, '도와드릴게요');
      await agent.evaluate(() => window.standin.chat('<b>고객</b>입니다'));
      await until(async () => (await viewer.$$eval('.chat-row:not(.mine) .bubble', (n) => n.length)) === 1, 'the customer line');
      assert.equal(await viewer.$eval('.chat-row:not(.mine) .bubble', (n) => n.textContent), '<b>고객</b>입니다');
      assert.equal(await viewer.$$eval('.chat-log b', (n) => n.length), 0);
    });

    test('pen strokes stream under one id; undo, clear and the laser follow', async () => {
      await click(viewer, 'button[data-mode="pen"]');
      const box = await (await viewer.$('#ink')).boundingBox();
      await viewer.mouse.move(box.x + box.width * 0.1, box.y + box.height * 0.1);
      await viewer.mouse.down();
      for (let i = 1; i <= 20; i += 1) {
        await viewer.mouse.move(box.x + box.width * (0.1 + i * 0.02), box.y + box.height * 0.1);
      }
      await viewer.mouse.up();
      await click(viewer, '#undo');
      await click(viewer, '#clear');
      await click(viewer, 'button[data-mode="laser"]');
      await viewer.mouse.move(box.x + box.width * 0.5, box.y + box.height * 0.5);
      await viewer.mouse.move(box.x + box.width * 0.6, box.y + box.height * 0.5, { steps: 3 });
      await viewer.mouse.move(box.x + box.width + 50, box.y + box.height + 50);
      const tools = await until(async () => {
        const t = (await agentState()).tools;
        return t.some((m) => m.kind === 'laser_hide') && t;
      }, 'the laser to be hidden');
      const strokes = tools.filter((m) => m.kind === 'stroke');
      assert.ok(strokes.length >= 2, 'the stroke came in pieces');
      assert.equal(new Set(strokes.map((m) => m.id)).size, 1);
      const points = strokes.flatMap((m) => m.points);
      assert.ok(Math.abs(points[0].x - 0.1) < 0.01 && Math.abs(points[0].y - 0.1) < 0.01, JSON.stringify(points[0]));
      assert.ok(Math.abs(points.at(-1).x - 0.5) < 0.01, JSON.stringify(points.at(-1)));
      assert.ok(strokes.every((m) => /^#[0-9a-fA-F]{6}$/.test(m.color) && m.width >= 1 && m.width <= 24));
      const kinds = tools.map((m) => m.kind).filter((k, i, all) => k !== all[i - 1]);
      assert.deepEqual(kinds, ['stroke', 'undo', 'clear', 'laser', 'laser_hide']);
      await saveScreenshot(viewer, 'viewer-live', { omitBackground: false });
      const laser = tools.find((m) => m.kind === 'laser');
      assert.ok(laser.x >= 0 && laser.x <= 1 && laser.y >= 0 && laser.y <= 1);
      await click(viewer, 'button[data-mode="control"]');
    });

    test('the agent leaving ends the viewer session; no page errors', async () => {
      await agent.evaluate(() => window.standin.leave());
      await until(async () => (await attribute(viewer, '#conn-state', 'data-state')) === 'ended', 'the viewer to end');
      assert.equal(await viewer.$eval('#status', (n) => n.textContent), '고객이 세션을 종료했습니다.');
      assert.equal(await viewer.$eval('#join', (n) => n.checkVisibility()), true);
      await saveScreenshot(viewer, 'viewer-ended', { omitBackground: false });
      assert.deepEqual(errors, []);
    });
  });
}

// Frame messages: the native packer's fixture files when present (every
// other sample first, some of them frames of several messages, then the
// quadrant keyframe and its update, whose pixels are checked), else the same
// picture built in the page.
function loadFrames() {
  const names = existsSync(FIXTURES) ? readdirSync(FIXTURES).filter((n) => n.endsWith('.bin')).sort() : [];
  const pick = (prefix) => names.filter((n) => n.startsWith(prefix));
  const last = [...pick('keyframe_320x240_quadrants'), ...pick('update_320x240')];
  if (last.length >= 2) {
    const files = [...names.filter((n) => !last.includes(n)), ...last];
    return files.map((n) => ({ bytes: Array.from(readFileSync(path.join(FIXTURES, n))) }));
  }
  return [
    {
      build: {
        keyframe: true,
        width: 320,
        height: 240,
        tiles: [
          [0, 0, 160, 120, '#ff0000'],
          [160, 0, 160, 120, '#00ff00'],
          [0, 120, 160, 120, '#0000ff'],
          [160, 120, 160, 120, '#ffffff'],
        ],
      },
    },
    { build: { keyframe: false, width: 320, height: 240, tiles: [[64, 64, 64, 64, '#ffffff', [70, 70, 50, 50, '#ffff00']], [256, 192, 64, 48, '#000000']] } },
  ];
}

// The stand-in agent: a page with a script that plays the agent's part of
// the signaling protocol and the peer link (offers, four channels in order).
const STANDIN_HTML = '<!doctype html><html lang="ko"><title>stand-in agent</title><script type="module" src="/standin.js"></script></html>';

const STANDIN_JS = `
import { encodeFrameMessage } from '/frame-message.js';

const out = { open: [], inputs: [], chats: [], tools: [], remoteCandidates: 0, log: [] };
let ws, pc, channels = {};

async function jpegTile(w, h, color, inner) {
  const canvas = new OffscreenCanvas(w, h);
  const ctx = canvas.getContext('2d');
  ctx.fillStyle = color;
  ctx.fillRect(0, 0, w, h);
  if (inner) {
    ctx.fillStyle = inner.color;
    ctx.fillRect(inner.x, inner.y, inner.w, inner.h);
  }
  const blob = await canvas.convertToBlob({ type: 'image/jpeg', quality: 0.95 });
  return new Uint8Array(await blob.arrayBuffer());
}

async function build({ keyframe, width, height, tiles }) {
  const list = [];
  for (const [x, y, w, h, color, inner] of tiles) {
    const sub = inner && { x: inner[0] - x, y: inner[1] - y, w: inner[2], h: inner[3], color: inner[4] };
    list.push({ x, y, w, h, jpeg: await jpegTile(w, h, color, sub) });
  }
  return encodeFrameMessage({ keyframe, width, height, tiles: list });
}

function send(message) {
  ws.send(JSON.stringify(message));
}

async function prepare(iceServers) {
  pc = new RTCPeerConnection({ iceServers });
  for (const label of ['input', 'chat', 'tools', 'frames']) {
    const ch = pc.createDataChannel(label);
    channels[label] = ch;
    ch.onopen = () => out.open.push(label);
    if (label === 'frames') ch.binaryType = 'arraybuffer';
    const sink = { input: out.inputs, chat: out.chats, tools: out.tools }[label];
    if (sink) ch.onmessage = (e) => sink.push(JSON.parse(e.data));
  }
  pc.onicecandidate = ({ candidate }) => {
    if (candidate) send({ type: 'signal', payload: { kind: 'ice', candidate: candidate.candidate, sdpMid: candidate.sdpMid, sdpMLineIndex: candidate.sdpMLineIndex } });
  };
  const offer = await pc.createOffer();
  await pc.setLocalDescription(offer);
  send({ type: 'signal', payload: { kind: 'offer', sdp: offer.sdp } });
}

window.standin = {
  out,
  start(url) {
    return new Promise((resolve, reject) => {
      let iceServers = [];
      let chain = Promise.resolve();
      const pending = [];
      ws = new WebSocket(url);
      ws.onopen = () => send({ type: 'hello', role: 'agent' });
      ws.onerror = () => reject(new Error('socket failed'));
      ws.onmessage = (event) => {
        const m = JSON.parse(event.data);
        out.log.push(m.type);
        chain = chain.then(async () => {
          if (m.type === 'created') {
            iceServers = m.iceServers;
            resolve(m.code);
          } else if (m.type === 'join_request') {
            send({ type: 'approve' });
          } else if (m.type === 'peer_ready') {
            await prepare(iceServers);
          } else if (m.type === 'signal' && m.payload.kind === 'answer') {
            await pc.setRemoteDescription({ type: 'answer', sdp: m.payload.sdp });
            for (const c of pending.splice(0)) await pc.addIceCandidate(c);
          } else if (m.type === 'signal' && m.payload.kind === 'ice') {
            out.remoteCandidates += 1;
            const c = { candidate: m.payload.candidate, sdpMid: m.payload.sdpMid, sdpMLineIndex: m.payload.sdpMLineIndex };
            if (pc && pc.remoteDescription) await pc.addIceCandidate(c);
            else pending.push(c);
          }
        });
      };
    });
  },
  async sendFrames(list) {
    for (const item of list) {
      const data = Array.isArray(item) ? new Uint8Array(item).buffer : await build(item);
      channels.frames.send(data);
    }
  },
  sendDamaged() {
    const bytes = new Uint8Array(12);
    bytes.set([0x50, 0x4c, 1, 0, 0x40, 1, 0xf0, 0, 1, 0, 0, 0]);
    channels.frames.send(bytes.buffer);
  },
  chat(text) {
    channels.chat.send(JSON.stringify({ kind: 'chat', id: 'c1', text, at: Date.now() }));
  },
  leave() {
    send({ type: 'leave' });
  },
};
`;

async function serveStandin() {
  const decoder = readFileSync(path.join(REPO_ROOT, 'ui/common/frame-message.js'));
  const srv = createServer((req, res) => {
    const files = {
      '/': ['text/html; charset=utf-8', STANDIN_HTML],
      '/standin.js': ['text/javascript; charset=utf-8', STANDIN_JS],
      '/frame-message.js': ['text/javascript; charset=utf-8', decoder],
    };
    const file = files[new URL(req.url, 'http://127.0.0.1').pathname];
    if (!file) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { 'Content-Type': file[0], 'Cache-Control': 'no-store' });
    res.end(file[1]);
  });
  await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${srv.address().port}`,
    close: () => new Promise((resolve) => srv.close(() => resolve())),
  };
}
