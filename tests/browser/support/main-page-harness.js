// Main-page harness for browser tests: serves ui/ with the shell double, a
// config.js of our own and an optional update-server answer on the same
// origin, and replaces the signaling WebSocket and RTCPeerConnection inside
// the page with scripted doubles (nothing leaves the browser).
//
//   const server = await startMainServer();
//   server.setUpdateAnswer({ latest: '9.0.0' });   // or null for 404; up to date by default
//   const { page, errors } = await openMainPage(browser, server, { answers });
//   await serverSays(page, { type: 'created', code: '12345678', iceServers: [] });
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { click, openPage } from './browser.js';
import { FAKE_SHELL, startStaticServer } from './static-server.js';

export const SIGNALING_URL = 'wss://signal.test/ws';

export async function startMainServer() {
  const dir = await mkdtemp(path.join(os.tmpdir(), 'palomir-main-page-'));
  const overrides = { '/shell.js': FAKE_SHELL };
  const server = await startStaticServer({ overrides });
  const config = path.join(dir, 'config.js');
  await writeFile(
    config,
    `export const signalingUrl = ${JSON.stringify(SIGNALING_URL)};\n` +
      `export const updateBaseUrl = ${JSON.stringify(server.url)};\n`,
  );
  overrides['/config.js'] = config;
  let answers = 0;
  const harness = {
    ...server,
    /** The default answer: the agent is up to date. */
    resetUpdateAnswer: () => harness.setUpdateAnswer({ latest: '0.4.3' }),
    async setUpdateAnswer(body) {
      if (body === null) {
        delete overrides['/api/agent/latest'];
        return;
      }
      answers += 1;
      const file = path.join(dir, `latest-${answers}.json`);
      await writeFile(file, typeof body === 'string' ? body : JSON.stringify(body));
      overrides['/api/agent/latest'] = file;
    },
    async close() {
      await server.close();
      await rm(dir, { recursive: true, force: true });
    },
  };
  await harness.resetUpdateAnswer();
  return harness;
}

// Runs in the page before its scripts: doubles of the signaling socket and the
// peer connection, with handles for the test on window.
function pageDoubles(shellAnswers) {
  window.__shellAnswers = shellAnswers ?? {};
  window.__sockets = [];
  window.__peers = [];

  class FakeSocket {
    static CONNECTING = 0;
    static OPEN = 1;
    static CLOSING = 2;
    static CLOSED = 3;
    constructor(url) {
      this.url = url;
      this.readyState = 0;
      this.sent = [];
      window.__sockets.push(this);
      setTimeout(() => {
        if (this.readyState !== 0) return;
        this.readyState = 1;
        this.onopen?.({ type: 'open' });
      }, 0);
    }
    send(data) {
      this.sent.push(JSON.parse(data));
    }
    close() {
      if (this.readyState >= 2) return;
      this.readyState = 3;
      setTimeout(() => this.onclose?.({ type: 'close' }), 0);
    }
  }
  window.WebSocket = FakeSocket;

  class FakeDataChannel {
    constructor(label) {
      this.label = label;
      this.readyState = 'connecting';
      this.sent = [];
      this.bufferedAmount = 0;
      this.bufferedAmountLowThreshold = 0;
      this.binaryType = 'blob';
    }
    send(data) {
      if (this.readyState !== 'open') throw new Error('InvalidStateError');
      this.sent.push(data);
    }
    close() {
      if (this.readyState === 'closed') return;
      this.readyState = 'closed';
      this.onclose?.({ type: 'close' });
    }
    open() {
      this.readyState = 'open';
      this.onopen?.({ type: 'open' });
    }
    deliver(data) {
      this.onmessage?.({ type: 'message', data });
    }
  }

  class FakePeerConnection {
    constructor(config) {
      this.config = config;
      this.channels = {};
      this.connectionState = 'new';
      this.iceConnectionState = 'new';
      this.localDescription = null;
      this.remoteDescription = null;
      this.closed = false;
      window.__peers.push(this);
    }
    createDataChannel(label) {
      const channel = new FakeDataChannel(label);
      this.channels[label] = channel;
      return channel;
    }
    async createOffer() {
      return { type: 'offer', sdp: 'v=0\r\n' };
    }
    async setLocalDescription(description) {
      this.localDescription = description;
    }
    async setRemoteDescription(description) {
      this.remoteDescription = description;
    }
    async addIceCandidate() {}
    close() {
      this.closed = true;
      this.connectionState = 'closed';
    }
  }
  window.RTCPeerConnection = FakePeerConnection;

  window.__serverSays = (message) => {
    const socket = window.__sockets.at(-1);
    socket.onmessage?.({ type: 'message', data: typeof message === 'string' ? message : JSON.stringify(message) });
  };
  window.__peer = () => window.__peers.at(-1);
}

export async function openMainPage(browser, server, { answers = {}, viewport = { width: 420, height: 640 } } = {}) {
  const opened = await openPage(browser, `${server.url}/index.html`, {
    viewport,
    deviceScaleFactor: 2,
    init: pageDoubles,
    initArg: answers,
  });
  // The page has loaded its modules once the chooser has options.
  await opened.page.waitForFunction(() => document.querySelectorAll('#monitor option').length > 0);
  return opened;
}

export function serverSays(page, message) {
  return page.evaluate((m) => window.__serverSays(m), message);
}

/** Texts of the buttons in the action row, in order. */
export function actionButtons(page) {
  return page.$$eval('#actions button', (buttons) => buttons.map((b) => ({ text: b.textContent, disabled: b.disabled })));
}

/** Commands invoked so far (shell-only calls left out). */
export async function commands(page) {
  const calls = await page.evaluate(() => window.__shellCalls);
  return calls.filter((c) => !c.command.startsWith('shell:'));
}

/** Drives a fresh page to "live" with the chat channel open. */
export async function goLive(page, { code = '12345678' } = {}) {
  await click(page, 'button', { text: '지원 받기' });
  await page.waitForFunction(() => window.__sockets.at(-1)?.readyState === 1);
  await serverSays(page, { type: 'created', code, iceServers: [] });
  await serverSays(page, { type: 'join_request' });
  await page.waitForFunction(() => window.__peer()?.channels.frames);
  await click(page, 'button', { text: '접속 승인' });
  await page.evaluate(() => window.__peer().channels.chat.open());
  await page.waitForSelector('#chat-panel', { visible: true });
}
