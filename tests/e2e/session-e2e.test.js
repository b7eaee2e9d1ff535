// One support session end to end: the real agent on an Xvfb screen (its main
// page driven over CDP), the real development server, and the supporter's
// viewer in headless Chromium. Everything runs inside a private network
// namespace (with-test-net); outside one, the file re-runs itself there.
//
// Needs: <build>/src/shell/agent, <build>/tools/devserver/devserver, Xvfb,
// /usr/bin/chromium, xsetroot, xmessage, xev, xdotool, ImageMagick's import.
// Screenshots go to test-artifacts/e2e-*.png.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { click, fill } from '../browser/support/browser.js';
import { artifactsDir, grabScreen, waitFor, X_CLIENT_LIMIT_MS } from './support/agent.js';
import {
  comparePixels,
  readCanvas,
  startSessionRig,
  sessionThreadsReach,
  inTestNet,
  skipReason,
} from './support/session-rig.js';

const skip = skipReason();

inTestNet('session end to end (in a private network namespace)', import.meta.url, defineSession);

function defineSession() {
  let rig;

  before(async () => {
    if (!skip) rig = await startSessionRig();
  }, { timeout: 180000 });

  after(async () => {
    if (rig && process.env.PALOMIR_E2E_VERBOSE) console.log(rig.serverOutput(), rig.agent?.output());
    await rig?.stop();
  }, { timeout: 90000 });

  // The picture catches up within a few frames; wait until it has.
  const screenMatches = async (what) => {
    let last = null;
    await waitFor(async () => {
      const canvas = await readCanvas(rig.viewer);
      assert.equal(canvas.width, rig.width);
      assert.equal(canvas.height, rig.height);
      last = comparePixels(grabScreen(rig.x.display), canvas.data);
      return last.mean < 6 && last.badShare < 0.01;
    }, { timeout: 20000, interval: 250, what: `${what}: the canvas to match the screen` }).catch((error) => {
      throw new Error(`${error.message}; last difference ${JSON.stringify(last)}`);
    });
  };

  test('the agent gets a code and the supporter asks to join; nothing arrives before approval', { skip, timeout: 90000 }, async () => {
    await rig.requestJoin();
    assert.equal(await rig.agentText('#status'), '지원자가 접속을 요청했습니다. 승인하면 바로 화면이 공유됩니다.');
    await sleep(2000); // the agent has made its offer and candidates by now
    const { signals, frames } = await rig.tapped();
    assert.deepEqual(signals.filter((s) => s.type === 'signal'), [], 'no signal before approval');
    assert.deepEqual(frames, []);
  });

  test('after approval the viewer shows the screen', { skip, timeout: 120000 }, async () => {
    await rig.approve();
    const { signals } = await rig.tapped();
    assert.equal(signals.find((s) => s.type === 'signal')?.kind, 'offer', 'the offer comes first');
    await screenMatches('live');
    await sessionThreadsReach(rig.agent.pid, 1);
    await rig.main.screenshot({ path: path.join(artifactsDir, 'e2e-agent-live.png') });
    await rig.viewer.screenshot({ path: path.join(artifactsDir, 'e2e-viewer-live.png') });
  });

  test('a window moved on the screen arrives as a non-key frame', { skip, timeout: 60000 }, async () => {
    const before = (await rig.tapped()).frames.length;
    rig.moveXev(rig.xev.x - 40, rig.xev.y + 30);
    const fresh = await waitFor(async () => {
      const { frames } = await rig.tapped();
      return frames.length > before ? frames.slice(before) : null;
    }, { what: 'frames after the move' });
    assert.ok(fresh.every((f) => f.key === 0), JSON.stringify(fresh.slice(0, 3)));
    await screenMatches('after the move');
  });

  test('a click and typed text from the viewer reach an X client on the shared screen', { skip, timeout: 60000 }, async () => {
    const box = await rig.viewer.$eval('#screen', (el) => {
      const r = el.getBoundingClientRect();
      return { left: r.left, top: r.top, width: r.width, height: r.height };
    });
    const cx = rig.xev.x + rig.xev.w / 2;
    const cy = rig.xev.y + rig.xev.h / 2;
    await rig.viewer.mouse.click(box.left + (cx / rig.width) * box.width, box.top + (cy / rig.height) * box.height);
    await waitFor(() => /ButtonPress event/.test(rig.xevOutput()) && /ButtonRelease event/.test(rig.xevOutput()), { what: 'the click in xev' });
    // There is no window manager to give the clicked window the focus.
    execFileSync('xdotool', ['windowfocus', '--sync', rig.xevWindow], { env: rig.env, timeout: X_CLIENT_LIMIT_MS });
    await fill(rig.viewer, '#text-input', 'hello');
    await click(rig.viewer, '#text-send');
    await waitFor(() => {
      const keys = [...rig.xevOutput().matchAll(/KeyPress event[\s\S]*?keysym 0x[0-9a-f]+, (\w+)\)/g)].map((m) => m[1]);
      return keys.join('').includes('hello');
    }, { what: 'typed text in xev' }).catch((error) => {
      throw new Error(`${error.message}; xev saw:\n${rig.xevOutput().slice(-3000)}`);
    });
  });

  test('즉시 종료 ends the viewer\'s session and stops capture and stream', { skip, timeout: 60000 }, async () => {
    await (await rig.agentButton('즉시 종료')).click();
    await waitFor(async () => (await rig.viewerState()) === 'ended', { what: 'the viewer to end' });
    assert.equal(await rig.agentText('#status'), '지원을 종료했습니다.');
    assert.equal(await rig.agentText('#code'), '--------');
    await rig.main.screenshot({ path: path.join(artifactsDir, 'e2e-agent-ended.png') });
    await rig.viewer.screenshot({ path: path.join(artifactsDir, 'e2e-viewer-ended.png') });
    const count = (await rig.tapped()).frames.length;
    rig.moveXev(100, 100);
    await sessionThreadsReach(rig.agent.pid, 0);
    assert.equal((await rig.tapped()).frames.length, count, 'no frames after the end');
  });
}
