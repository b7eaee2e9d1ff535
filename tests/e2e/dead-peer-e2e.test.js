// A supporter that dies or freezes during a live session: the agent notices
// on its own that the path is gone and ends the share (non-live state, no
// capture, overlay hidden) within 40 s, whether or not the development
// server is still there to tell it. It tells the server too, so the code
// takes a new supporter's request and the frozen one learns its share ended. Runs inside a private network namespace
// (with-test-net); outside one, the file re-runs itself there.
//
// Needs what tests/e2e/session-e2e.test.js needs. Screenshots go to
// test-artifacts/e2e-dead-peer-*.png.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';

import { launchBrowser } from '../browser/support/browser.js';
import { artifactsDir, waitFor, windowsByTitle } from './support/agent.js';
import { MDNS_OFF, inTestNet, joinFromViewer, sessionThreadsReach, skipReason, startSessionRig, viewerShows } from './support/session-rig.js';

const skip = skipReason();
const FAILED_TEXT = '연결에 실패했습니다. 즉시 종료 후 다시 시도해 주세요.';
const SOCKET_CLOSED_TEXT = '시그널링 연결이 끊겼습니다.';
const JOIN_REQUEST_TEXT = '지원자가 접속을 요청했습니다. 승인하면 바로 화면이 공유됩니다.';
const SHARE_ENDED_TEXT = '고객 쪽에서 연결이 끊겨 화면 공유가 종료되었습니다. 같은 코드로 다시 접속을 요청할 수 있습니다.';
const OVERLAY_TITLE = 'Palomir 표시';
const BOUND_MS = 40000;

inTestNet('a dead or frozen supporter ends the share (in a private network namespace)', import.meta.url, defineScenarios);

/** `pid` and every process below it. */
function processTree(pid) {
  const children = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  const tree = [];
  const walk = (p) => {
    tree.push(p);
    for (const c of children.get(p) ?? []) walk(c);
  };
  walk(pid);
  return tree;
}

/** The viewer's browser: the Chromium process this test process started. */
function viewerBrowserPid() {
  for (const p of processTree(process.pid)) {
    try {
      const [exe] = readFileSync(`/proc/${p}/cmdline`, 'utf8').split('\0');
      if (p !== process.pid && exe.endsWith('chromium')) return p;
    } catch {
      // gone meanwhile
    }
  }
  throw new Error('no Chromium process below this one');
}

function signalTree(pid, signal) {
  for (const p of processTree(pid)) {
    try {
      process.kill(p, signal);
    } catch {
      // already gone
    }
  }
}

/** Live, with the supporter's laser over the shared screen. */
async function liveWithOverlay(rig) {
  await rig.goLive();
  await rig.viewer.evaluate(() => {
    const tools = window.__dataChannels.tools;
    tools.send(JSON.stringify({ kind: 'laser', x: 0.5, y: 0.5 }));
  });
  await waitFor(() => windowsByTitle(rig.x.display).get(OVERLAY_TITLE)?.mapped, { what: 'the overlay to show' });
  await sessionThreadsReach(rig.agent.pid, 1);
}

/** Waits until the agent has ended the share; returns how long that took from `since`. */
async function shareEnds(rig, since) {
  await waitFor(async () => (await rig.agentText('#status')) === FAILED_TEXT, {
    timeout: BOUND_MS - (Date.now() - since),
    interval: 250,
    what: 'the failed-connection text',
  });
  const took = Date.now() - since;
  assert.ok(took <= BOUND_MS, `took ${took} ms`);
  assert.equal(await rig.main.$('#live-banner'), null, 'the live banner is gone');
  const buttons = await rig.main.$$eval('#actions button', (b) => b.map((x) => x.textContent));
  assert.deepEqual(buttons, ['즉시 종료'], 'waiting with the code: only the end button');
  // stop_stream went out with the teardown: the capture and stream threads end.
  await sessionThreadsReach(rig.agent.pid, 0);
  await waitFor(() => windowsByTitle(rig.x.display).get(OVERLAY_TITLE)?.mapped === false, {
    timeout: 5000,
    what: 'the overlay to hide',
  });
  return took;
}

function defineScenarios() {
  test('the viewer killed after the development server is gone', { skip, timeout: 180000 }, async () => {
    const rig = await startSessionRig();
    try {
      await liveWithOverlay(rig);
      rig.server.kill('SIGKILL');
      await waitFor(async () => (await rig.agentText('#status')) === SOCKET_CLOSED_TEXT, { what: 'the socket to close' });
      const since = Date.now();
      signalTree(viewerBrowserPid(), 'SIGKILL');
      const took = await shareEnds(rig, since);
      console.log(`# killed viewer: the share ended ${took} ms after the kill`);
      await rig.main.screenshot({ path: path.join(artifactsDir, 'e2e-dead-peer-killed.png') });
    } finally {
      await rig.stop();
    }
  });

  test('the viewer frozen while the development server still answers; a second supporter then asks anew', { skip, timeout: 240000 }, async () => {
    const rig = await startSessionRig();
    let viewer = null;
    let second = null;
    try {
      viewer = viewerBrowserPid();
      await liveWithOverlay(rig);
      const code = await rig.agentText('#code');
      const since = Date.now();
      signalTree(viewer, 'SIGSTOP');
      const took = await shareEnds(rig, since);
      console.log(`# frozen viewer: the share ended ${took} ms after the freeze`);
      await rig.main.screenshot({ path: path.join(artifactsDir, 'e2e-dead-peer-frozen.png') });

      // The frozen supporter's socket is still open, yet the server has
      // ended its share: another supporter with the code is asked about,
      // not told "busy".
      second = await launchBrowser({ args: [MDNS_OFF] });
      const page = await rig.newViewer(second);
      await joinFromViewer(page, code);
      await waitFor(async () => (await page.$eval('#conn-state', (el) => el.dataset.state)) === 'waiting', {
        timeout: 15000,
        what: `the second supporter to wait for approval (${await viewerShows(page)})`,
      });
      await rig.waitForJoinRequest(code);
      assert.equal(await rig.agentText('#status'), JOIN_REQUEST_TEXT);

      // Thawed, the first supporter learns that its share ended.
      signalTree(viewer, 'SIGCONT');
      await waitFor(async () => (await rig.viewer.$eval('#status', (el) => el.textContent)) === SHARE_ENDED_TEXT, {
        timeout: 30000,
        what: 'the share-ended text on the thawed viewer',
      });
      assert.equal(await rig.viewerState(), 'ended');
      await page.screenshot({ path: path.join(artifactsDir, 'e2e-dead-peer-second-supporter.png') });
    } finally {
      if (viewer !== null) signalTree(viewer, 'SIGKILL');
      await second?.close().catch(() => {});
      await rig.stop();
    }
  });
}
