// The peer link and the frame relay against Chromium's real WebRTC: a
// supporter connection in the same page answers the agent's offers. The
// browser runs inside a private network namespace (with-test-net), so ICE
// finds only the namespace's own addresses; the page and its modules are
// served by request interception, not over a socket.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { CHROMIUM, launchBrowser } from './support/browser.js';
import { REPO_ROOT, UI_ROOT } from './support/static-server.js';

const WITH_TEST_NET = path.resolve(process.env.PALOMIR_SHARED ?? path.join(REPO_ROOT, '../shared'), 'tools/with-test-net');
const ORIGIN = 'http://agent.test';

function testNetUsable() {
  try {
    execFileSync(WITH_TEST_NET, ['true'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

const usable = testNetUsable();
let browser;
let page;
let wrapperDir;

before(async () => {
  if (!usable) return;
  wrapperDir = mkdtempSync(path.join(tmpdir(), 'palomir-chromium-'));
  const wrapper = path.join(wrapperDir, 'chromium');
  writeFileSync(wrapper, `#!/bin/sh\nexec "${WITH_TEST_NET}" "${CHROMIUM}" "$@"\n`);
  chmodSync(wrapper, 0o755);
  browser = await launchBrowser({
    executablePath: wrapper,
    args: ['--disable-features=WebRtcHideLocalIpsWithMdns'],
  });
  const context = await browser.createBrowserContext();
  page = await context.newPage();
  // The page's origin is answered here; nothing leaves the browser.
  await page.setRequestInterception(true);
  page.on('request', (request) => {
    const url = new URL(request.url());
    if (url.origin !== ORIGIN) return request.abort();
    const name = url.pathname.slice(1);
    if (name === 'blank.html') return request.respond({ contentType: 'text/html', body: '<!doctype html><title>t</title>' });
    if (!/^(common\/)?[a-z-]+\.js$/.test(name)) return request.respond({ status: 404, body: '' });
    return request.respond({ contentType: 'text/javascript', body: readFileSync(path.join(UI_ROOT, name)) });
  });
  await page.goto(`${ORIGIN}/blank.html`);
}, { timeout: 120000 });

after(async () => {
  await browser?.close();
  if (wrapperDir) rmSync(wrapperDir, { recursive: true, force: true });
}, { timeout: 60000 });

test('offer, answer, four channels, frames relayed with acks, input relayed, one ICE restart', { skip: !usable && 'with-test-net is not usable here (needs root)', timeout: 60000 }, async () => {
  const result = await page.evaluate(async () => {
    const { createPeerLink } = await import('/peer-link.js');
    const { startFrameRelay } = await import('/relays.js');
    const until = async (check, what, ms = 20000) => {
      const end = Date.now() + ms;
      while (!check()) {
        if (Date.now() > end) throw new Error(`timed out: ${what}`);
        await new Promise((r) => setTimeout(r, 20));
      }
    };

    const out = { signals: [], statuses: [], inputs: [], acks: [], labels: [], received: [], attached: 0, keyframes: 0 };
    const invoke = async (command, args) => {
      if (command === 'frame_ack') out.acks.push(args.congested);
      if (command === 'attach_frame_channel') out.attached += 1;
      if (command === 'request_keyframe') out.keyframes += 1;
      return null;
    };
    class Channel {
      onmessage = null;
    }

    // The supporter: answers every offer, sends its candidates back; both
    // directions are serialised like the signaling path.
    const supporter = new RTCPeerConnection();
    let toAgent = Promise.resolve();
    let toSupporter = Promise.resolve();
    let link;
    let relay = null;
    let supporterInput = null;
    supporter.ondatachannel = ({ channel }) => {
      out.labels.push(channel.label);
      if (channel.label === 'frames') {
        channel.binaryType = 'arraybuffer';
        channel.onmessage = (m) => out.received.push(Array.from(new Uint8Array(m.data, 0, 4)).concat(m.data.byteLength));
      }
      if (channel.label === 'input') supporterInput = channel;
    };
    supporter.onicecandidate = ({ candidate }) => {
      if (!candidate) return;
      const payload = { kind: 'ice', candidate: candidate.candidate, sdpMid: candidate.sdpMid, sdpMLineIndex: candidate.sdpMLineIndex };
      toAgent = toAgent.then(() => link.applyRemoteSignal(payload));
    };
    const sendSignal = (payload) => {
      out.signals.push(payload.kind === 'offer' ? { kind: 'offer', restart: out.signals.some((s) => s.kind === 'offer') } : { kind: payload.kind });
      toSupporter = toSupporter.then(async () => {
        if (payload.kind === 'offer') {
          await supporter.setRemoteDescription({ type: 'offer', sdp: payload.sdp });
          const answer = await supporter.createAnswer();
          await supporter.setLocalDescription(answer);
          toAgent = toAgent.then(() => link.applyRemoteSignal({ kind: 'answer', sdp: answer.sdp }));
        } else if (payload.kind === 'ice') {
          await supporter.addIceCandidate({ candidate: payload.candidate, sdpMid: payload.sdpMid, sdpMLineIndex: payload.sdpMLineIndex });
        }
      });
    };

    link = createPeerLink({
      RTCPeerConnection,
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      clearTimeout: (id) => clearTimeout(id),
      iceServers: () => [],
      sendSignal,
      setStatus: (text) => out.statuses.push(text),
      onInputEvent: (event) => out.inputs.push(event),
      onChatChannel: () => {},
      onToolsChannel: () => {},
      onFramesOpen: (dataChannel) => {
        relay = startFrameRelay({ dataChannel, invoke, Channel });
      },
    });
    const pc = await link.ensure();
    link.armWatchdog();
    await until(() => relay !== null, '"frames" to open');
    await until(() => out.labels.length === 4, 'the supporter to see four channels');
    const frames = link.channel('frames');
    out.binaryType = frames.binaryType;
    out.threshold = frames.bufferedAmountLowThreshold;

    // Three small frames: forwarded byte for byte and acknowledged at once.
    const frame = (n, size) => {
      const bytes = new Uint8Array(size);
      bytes.set([0x50, 0x4c, 1, n]);
      return bytes.buffer;
    };
    for (let n = 0; n < 3; n += 1) relay.channel.onmessage(frame(n, 1000));
    out.immediateAcks = out.acks.slice();
    await until(() => out.received.length === 3, 'three frames');

    // A burst far beyond 64 KiB, and beyond the 2 MiB the relay lets wait:
    // late, congested acks, exactly one per frame; what did not fit is held
    // back and repaired by one key frame asked for once it drained.
    for (let n = 3; n < 43; n += 1) relay.channel.onmessage(frame(n, 98304));
    out.pendingAfterBurst = relay.pendingAcks;
    out.peakBuffered = frames.bufferedAmount;
    await until(() => out.acks.length === 43, 'an ack per frame', 30000);
    await until(() => out.keyframes === 1, 'the key frame for what was held back');
    out.forwarded = 3 + Math.floor((2 * 1024 * 1024) / 98304);
    await until(() => out.received.length === out.forwarded, 'every frame that fitted');
    out.pendingAtEnd = relay.pendingAcks;

    supporterInput.send('{"type":"mouse_move","x":0.5,"y":0.25}');
    supporterInput.send(new Uint8Array([123, 125]));
    supporterInput.send('not json');
    supporterInput.send('{"type":"text","text":"안녕"}');
    await until(() => out.inputs.length === 2, 'input events');
    await new Promise((r) => setTimeout(r, 200));

    // One ICE restart: a new offer that the supporter answers; the link stays up.
    const ufrag = (sdp) => sdp.match(/a=ice-ufrag:(\S+)/)[1];
    const before = ufrag(pc.localDescription.sdp);
    await link.restartIce();
    await link.restartIce();
    await until(() => out.signals.filter((s) => s.kind === 'offer').length === 2, 'the restart offer');
    out.ufragChanged = ufrag(pc.localDescription.sdp) !== before;
    await until(() => pc.signalingState === 'stable' && pc.remoteDescription?.sdp === supporter.localDescription?.sdp, 'the restart answer');
    relay.channel.onmessage(frame(99, 10));
    await until(() => out.received.length === out.forwarded + 1, 'a frame after the restart');
    out.connectionState = pc.connectionState;
    out.offers = out.signals.filter((s) => s.kind === 'offer');
    out.iceSent = out.signals.filter((s) => s.kind === 'ice').length;
    out.order = out.received.map((r) => r[3]);
    out.sizes = [...new Set(out.received.map((r) => r[4]))].sort((a, b) => a - b);
    supporter.close();
    link.closeConnection();
    return out;
  });

  assert.deepEqual(result.labels, ['input', 'chat', 'tools', 'frames']);
  assert.equal(result.binaryType, 'arraybuffer');
  assert.equal(result.threshold, 65536);
  assert.equal(result.attached, 1);
  assert.deepEqual(result.immediateAcks, [false, false, false]);
  assert.ok(result.pendingAfterBurst > 0, 'the burst fills the send buffer past 64 KiB');
  assert.equal(result.acks.length, 44, 'one per frame, the one after the restart included');
  assert.equal(result.pendingAtEnd, 0);
  assert.ok(result.acks.slice(3, 43).includes(true), 'late acknowledgements are congested');
  assert.ok(result.peakBuffered <= 2 * 1024 * 1024, `buffered ${result.peakBuffered}`);
  assert.equal(result.keyframes, 1);
  assert.deepEqual(result.order, [...Array(result.forwarded).keys(), 99]);
  assert.deepEqual(result.sizes, [10, 1000, 98304]);
  assert.deepEqual(result.inputs, [
    { type: 'mouse_move', x: 0.5, y: 0.25 },
    { type: 'text', text: '안녕' },
  ]);
  assert.deepEqual(result.offers, [
    { kind: 'offer', restart: false },
    { kind: 'offer', restart: true },
  ]);
  assert.ok(result.ufragChanged, 'the restart offer carries new ICE credentials');
  assert.deepEqual(result.statuses, ['연결이 지연되고 있어 경로를 다시 찾는 중입니다…']);
  assert.ok(result.iceSent > 0);
  assert.equal(result.connectionState, 'connected');
});
