// A support session across two instances of the development server sharing
// one Redis (--redis): the real agent on instance A (the signaling port
// compiled into it), the supporter's viewer loaded from and signalling
// through instance B. Picture and input end to end, then A killed mid-session.
// Redis runs on a private port without persistence; everything in a private
// network namespace (with-test-net).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';

import { click, fill } from '../browser/support/browser.js';
import { startDevserver } from '../tools/devserver-harness.js';
import { REDIS_SERVER, startRedis } from '../tools/redis-harness.js';
import { grabScreen, repoRoot, waitFor, X_CLIENT_LIMIT_MS } from './support/agent.js';
import { comparePixels, inTestNet, readCanvas, skipReason, startSessionRig, viewerShows } from './support/session-rig.js';

const skip = skipReason() || (!existsSync(REDIS_SERVER) && 'redis-server is not installed');
const LOST = '시그널링 연결이 끊겼습니다.';

inTestNet('a session across two instances sharing Redis (in a private network namespace)', import.meta.url, defineCluster);

function defineCluster() {
  let redis;
  let instanceB;
  let rig;

  before(async () => {
    if (skip) return;
    redis = await startRedis();
    instanceB = await startDevserver(['--redis', redis.url, '--viewer-dir', path.join(repoRoot, 'tools/viewer')]);
    rig = await startSessionRig({ serverArgs: ['--redis', redis.url], viewerUrl: `${instanceB.url}/` });
    const reachable = /is reachable through Redis/;
    await waitFor(() => reachable.test(rig.serverOutput()) && reachable.test(instanceB.stderr()), {
      what: 'both instances to be reachable through Redis',
    });
  }, { timeout: 180000 });

  after(async () => {
    await rig?.stop();
    await instanceB?.stop();
    await redis?.stop();
  }, { timeout: 90000 });

  let code;

  test('the supporter on B sees the screen of the customer on A and its click and text reach an X client', { skip, timeout: 180000 }, async () => {
    code = (await rig.goLive()).replace(' ', '');
    let last = null;
    await waitFor(async () => {
      const canvas = await readCanvas(rig.viewer);
      if (canvas.width !== rig.width || canvas.height !== rig.height) return false;
      last = comparePixels(grabScreen(rig.x.display), canvas.data);
      return last.mean < 6 && last.badShare < 0.01;
    }, { timeout: 20000, interval: 250, what: 'the canvas to match the screen' }).catch((error) => {
      throw new Error(`${error.message}; last difference ${JSON.stringify(last)}`);
    });

    const box = await rig.viewer.$eval('#screen', (el) => {
      const r = el.getBoundingClientRect();
      return { left: r.left, top: r.top, width: r.width, height: r.height };
    });
    const cx = rig.xev.x + rig.xev.w / 2;
    const cy = rig.xev.y + rig.xev.h / 2;
    await rig.viewer.mouse.click(box.left + (cx / rig.width) * box.width, box.top + (cy / rig.height) * box.height);
    await waitFor(() => /ButtonPress event/.test(rig.xevOutput()) && /ButtonRelease event/.test(rig.xevOutput()), { what: 'the click in xev' });
    execFileSync('xdotool', ['windowfocus', '--sync', rig.xevWindow], { env: rig.env, timeout: X_CLIENT_LIMIT_MS });
    await fill(rig.viewer, '#text-input', 'cross');
    await click(rig.viewer, '#text-send');
    await waitFor(() => {
      const keys = [...rig.xevOutput().matchAll(/KeyPress event[\s\S]*?keysym 0x[0-9a-f]+, (\w+)\)/g)].map((m) => m[1]);
      return keys.join('').includes('cross');
    }, { what: 'typed text in xev' });
  });

  test('instance A killed mid-session: both ends say the server is lost and the code is not issued again', { skip, timeout: 60000 }, async () => {
    assert.ok(code, 'the session went live');
    rig.server.kill('SIGKILL');
    await waitFor(async () => (await rig.agentText('#status')) === LOST, { what: 'the agent to say the server is lost' });
    await waitFor(async () => (await rig.viewer.$eval('#status', (el) => el.textContent)) === LOST, {
      timeout: 10000,
      what: 'the viewer to say the server is lost',
    }).catch(async (error) => {
      throw new Error(`${error.message}: ${await viewerShows(rig.viewer)}; B said ${instanceB.stderr()}`);
    });
    assert.equal(await rig.viewerState(), 'error');
    assert.ok(Number(await redis.cli('PTTL', `palomir:code:${code}`)) > 3_600_000, 'the code stays taken');
  });
}
