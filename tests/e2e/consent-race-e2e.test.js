// Consent under a slow network: the real agent reaches the real dev server
// through a proxy that holds the agent's messages back. The customer
// approves supporter 1, supporter 1 leaves and supporter 2 asks before the
// approval reaches the server: supporter 2 must get nothing, and the agent
// must show supporter 2's request and wait for a new click.
//
// Runs inside a private network namespace (with-test-net); outside one, the
// file re-runs itself there. Screenshots go to test-artifacts/race-*.png.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';

import { click } from '../browser/support/browser.js';
import { artifactsDir, waitFor } from './support/agent.js';
import { inTestNet, joinFromViewer, skipReason, startSessionRig } from './support/session-rig.js';
import { startSignalingProxy } from './support/signaling-proxy.js';

const skip = skipReason();
const SERVER_PORT = 43138;
const TEXT = {
  joinRequest: '지원자가 접속을 요청했습니다. 승인하면 바로 화면이 공유됩니다.',
  peerLeft: '지원자 연결이 끊어졌습니다. 같은 코드로 다시 접속을 기다립니다.',
  unknownCode: '접속 코드를 찾을 수 없습니다. 고객에게 코드를 다시 확인해 주세요.',
};

inTestNet('consent under a delayed network (in a private network namespace)', import.meta.url, defineRace);

function defineRace() {
  let rig;
  let proxy;

  before(async () => {
    if (skip) return;
    // The agent's compiled-in signaling port is 43128: the proxy takes it.
    proxy = await startSignalingProxy({ port: 43128, target: `ws://127.0.0.1:${SERVER_PORT}/ws` });
    rig = await startSessionRig({ signalPort: SERVER_PORT });
  }, { timeout: 180000 });

  after(async () => {
    if (rig && process.env.PALOMIR_E2E_VERBOSE) console.log(rig.serverOutput(), rig.agent?.output());
    await rig?.stop();
    await proxy?.stop();
  }, { timeout: 90000 });

  const shot = (page, name) => page.screenshot({ path: path.join(artifactsDir, `race-${name}.png`) });
  const tapped = (page) => page.evaluate(() => ({ signals: window.__signals.slice(), frames: window.__frames.length, peers: window.__peers.length }));
  const viewerState = (page) => page.$eval('#conn-state', (el) => el.dataset.state);
  const agentShowsRequest = async () => (await rig.agentText('#status')) === TEXT.joinRequest && Boolean(await rig.agentButton('접속 승인'));

  async function join(page, code) {
    await joinFromViewer(page, code);
    await waitFor(async () => (await viewerState(page)) === 'waiting', { what: 'the viewer to wait for approval' });
  }

  /** Everything the server has sent to this viewer's socket up to now. */
  async function viewerBarrier(page) {
    const before = (await tapped(page)).signals.length;
    await page.evaluate(() => window.__sockets.at(-1).send('{"type":"barrier"}'));
    await waitFor(async () => (await tapped(page)).signals.slice(before).some((s) => s.type === 'error' && /barrier/.test(s.message)), {
      what: 'the server to answer the viewer',
    });
    return tapped(page);
  }

  async function startAndGetCode() {
    await (await waitFor(() => rig.agentButton('지원 받기'), { what: 'the start button' })).click();
    return waitFor(async () => {
      const text = await rig.agentText('#code');
      return /^\d{4} \d{4}$/.test(text) ? text : null;
    }, { what: 'the access code' });
  }

  test('an approval delayed past the supporter leaving never reaches the next supporter', { skip, timeout: 180000 }, async () => {
    const code = await startAndGetCode();
    assert.deepEqual(proxy.origins, ['palomir://app'], 'the agent\'s own origin reaches the server');
    const v1 = rig.viewer;
    await join(v1, code);
    await waitFor(agentShowsRequest, { what: 'the first join request on the agent' });

    // The network slows down; the customer approves supporter 1.
    proxy.hold();
    const from = proxy.sent.length;
    await (await rig.agentButton('접속 승인')).click();
    const approval = await proxy.fromAgent((m) => m.type === 'approve', { from });
    assert.equal(typeof approval.requestId, 'string');
    // The approval let the first link's offer out after it.
    await proxy.fromAgent((m) => m.type === 'signal' && m.payload?.kind === 'offer', { from });

    // Supporter 1 leaves and supporter 2 asks, all before the approval arrives.
    await click(v1, '#leave');
    await waitFor(async () => (await rig.agentText('#status')) === TEXT.peerLeft, { what: 'peer_left on the agent' });
    const v2 = await rig.newViewer();
    await join(v2, code);
    const second = await proxy.toAgent((m) => m.type === 'join_request' && m.requestId !== approval.requestId);
    await waitFor(agentShowsRequest, { what: 'the second join request on the agent' });

    // The approval and the signals it let out reach the server now.
    const seenByAgent = proxy.received.length;
    proxy.release();
    await proxy.barrier();
    const v2Saw = await viewerBarrier(v2);
    assert.deepEqual(v2Saw.signals.map((s) => s.type).filter((t) => t !== 'error'), ['joined'], 'supporter 2 heard of no approval and no signal');
    assert.equal(v2Saw.frames, 0);
    assert.equal(v2Saw.peers, 0, 'supporter 2 has no peer connection at all');
    assert.equal(await viewerState(v2), 'waiting');
    assert.deepEqual(proxy.received.slice(seenByAgent), [], 'the server answered the stale approval with nothing');
    assert.ok(await agentShowsRequest(), 'the agent still shows the second request');
    assert.equal((await tapped(v1)).peers, 0, 'supporter 1 never got an offer either');
    await shot(rig.main, 'agent-second-request');
    await shot(v2, 'viewer2-waiting');

    // The customer approves what is on screen now: supporter 2 goes live.
    await (await rig.agentButton('접속 승인')).click();
    const next = await proxy.fromAgent((m) => m.type === 'approve' && m.requestId === second.requestId, { from });
    assert.ok(next);
    await waitFor(async () => (await viewerState(v2)) === 'live', { timeout: 30000, what: 'supporter 2 to go live' });
    await waitFor(async () => (await tapped(v2)).frames > 0, { timeout: 30000, what: 'frames at supporter 2' });
    await shot(v2, 'viewer2-live');

    // After the end the code is dead.
    await (await rig.agentButton('즉시 종료')).click();
    await waitFor(async () => (await viewerState(v2)) === 'ended', { what: 'supporter 2 to end' });
    await joinFromViewer(v1, code);
    await waitFor(async () => (await v1.$eval('#status', (el) => el.textContent)) === TEXT.unknownCode, { what: 'the old code refused' });
    await shot(v1, 'viewer1-old-code');
    await v2.browserContext().close();
  });

  test('a server approval the customer did not give makes nothing live', { skip, timeout: 120000 }, async () => {
    const code = await startAndGetCode();
    const v1 = rig.viewer;
    await join(v1, code);
    await waitFor(agentShowsRequest, { what: 'the join request on the agent' });
    // A server that approves on its own (or applies a stale approval) says so.
    const from = proxy.sent.length;
    proxy.toAgentRaw('{"type":"peer_ready"}');
    proxy.toAgentRaw('{"type":"approved"}');
    proxy.toAgentRaw('not json: the agent has handled what came before');
    await waitFor(async () => (await rig.agentText('#status')).startsWith('서버 메시지를 처리하지 못했습니다: '), { what: 'the agent to handle the frames' });
    assert.ok(await rig.agentButton('접속 승인'), 'the request is still shown');
    assert.ok(await rig.agentButton('거절'), 'not live');
    await shot(rig.main, 'agent-forged-approval');
    // The customer declines; everything the agent sent before comes first.
    await (await rig.agentButton('거절')).click();
    await proxy.fromAgent((m) => m.type === 'reject', { from });
    assert.deepEqual(proxy.sent.slice(from).map((m) => m.type), ['reject'], 'no signal left the agent');
    // The server passes on the agent's messages in order, so the rejection
    // comes after anything else it would have passed to the supporter.
    await waitFor(async () => (await viewerState(v1)) === 'ended', { what: 'the viewer to hear the rejection' });
    const saw = await tapped(v1);
    assert.deepEqual(saw.signals.slice(-2).map((s) => s.type), ['joined', 'reject']);
    assert.equal(saw.peers, 0);
    await shot(v1, 'viewer1-rejected');
  });
}
