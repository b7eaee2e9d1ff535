// The agent's link goes down in the middle of a live session (a dropped
// Wi-Fi) and comes back. A short outage heals inside the same session; a long
// one ends the share with the failure text, never leaving it "live" with
// nothing moving, and the supporter can join again with the same code once
// the link is back.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { joinFromViewer } from '../e2e/support/session-rig.js';
import { artifactsDir, netRigForSuite, netSkipReason, waitFor } from './support/net-rig.js';

const skip = netSkipReason();
const LIVE = '원격 지원이 진행 중입니다. 언제든지 즉시 종료할 수 있습니다.';
const RESTARTING = '연결이 지연되고 있어 경로를 다시 찾는 중입니다…';
const FAILED = '연결에 실패했습니다. 즉시 종료 후 다시 시도해 주세요.';
const SHARE_ENDED = '고객 쪽에서 연결이 끊겨 화면 공유가 종료되었습니다. 같은 코드로 다시 접속을 요청할 수 있습니다.';

describe('across an outage of the agent\'s link', () => {
  const rig = netRigForSuite({ turn: true, seed: 5 }, { live: true });

  /** The link down for `seconds` while the window moves; resolves { down, up } times. */
  async function outage(seconds, { during = async () => {} } = {}) {
    await rig.lab.linkDown();
    const down = Date.now();
    const dragging = rig.dragLoad({ seconds: Math.min(seconds, 8) });
    await during(down);
    await dragging;
    // The outage's length is the scenario itself, not a wait for something.
    await sleep(Math.max(0, down + seconds * 1000 - Date.now()));
    await rig.lab.linkUp();
    return { down, up: Date.now() };
  }

  test('5 s down: the same session recovers, the picture and input move again', { skip, timeout: 150000 }, async () => {
    const statusBefore = (await rig.statusLog()).length;
    const { up } = await outage(5);

    const first = await waitFor(async () => (await rig.tapped()).frames.find((f) => f.at > up), {
      timeout: 40000,
      interval: 50,
      what: 'a frame after the link came back',
    });
    const recovered = await rig.changeToDisplay({ x: rig.xev.x, y: rig.xev.y + 180 }, { timeoutMs: 40000 });
    console.log(`# 5 s outage: first frame ${first.at - up} ms after the link came back; a new change shown in ${recovered} ms`);

    assert.equal(await rig.viewerState(), 'live');
    assert.notEqual(await rig.main.$('#live-banner'), null, 'the agent is still live');
    // No teardown: the status is the live text, or the restart text when
    // the browser had given the path up and the one ICE restart found it.
    const texts = (await rig.statusLog()).slice(statusBefore).map((s) => s.text);
    assert.ok(texts.every((t) => t === LIVE || t === RESTARTING), JSON.stringify(texts));
    await rig.pictureMatches({ timeout: 30000, what: 'the picture after the outage' });

    const clicks = rig.xevClicks();
    await rig.clickAndType('back5');
    await waitFor(() => rig.xevClicks() > clicks, { timeout: 30000, what: 'the click in xev' });
    await waitFor(() => rig.xevKeys().join('').endsWith('back5'), { timeout: 30000, what: 'the keys in xev' });
  });

  test('30 s down: the share ends with the failure text; once back, the supporter joins again', { skip, timeout: 240000 }, async () => {
    const code = await rig.agentText('#code');
    let endedAfter = null;
    await outage(30, {
      during: async (down) => {
        // Within the outage the agent gives the path up by itself.
        await waitFor(async () => (await rig.agentText('#status')) === FAILED, { timeout: 29000, interval: 200, what: 'the failure text' }).catch(async (error) => {
          throw new Error(`${error.message}; the agent showed ${JSON.stringify((await rig.statusLog()).map((s) => s.text))}`);
        });
        endedAfter = Date.now() - down;
        assert.equal(await rig.main.$('#live-banner'), null, 'no longer live');
        await rig.main.screenshot({ path: path.join(artifactsDir, 'net-outage-agent-ended.png') });
      },
    });
    console.log(`# 30 s outage: the share ended ${endedAfter} ms into it`);

    // Nothing is sent once the share has ended, link or no link.
    const frames = (await rig.tapped()).frames.length;
    await rig.moveWindow(rig.loadWindow, 300, 500);
    // The same code still stands. Once the link is back the agent's
    // "peer_lost" reaches the server, which ends the share for the supporter
    // too; the supporter joins again.
    assert.equal(await rig.agentText('#code'), code);
    await waitFor(async () => (await rig.viewer.$eval('#status', (el) => el.textContent)) === SHARE_ENDED, {
      timeout: 30000,
      interval: 200,
      what: 'the viewer to say the share ended',
    });
    assert.equal(await rig.viewerState(), 'ended');
    await joinFromViewer(rig.viewer, code);
    await rig.waitForJoinRequest(code);
    assert.equal((await rig.tapped()).frames.length, frames, 'no frame between the end and the new approval');
    await rig.approve();
    await rig.waitForPicture({ timeout: 60000, since: frames });
    await rig.pictureMatches({ timeout: 30000, what: 'the picture of the new session' });
    await rig.viewer.screenshot({ path: path.join(artifactsDir, 'net-outage-viewer-rejoined.png') });
  });
});
