// A session whose peers can reach each other only through a TURN relay:
// coturn with credentials from the dev server's shared secret. The agent
// lives behind the emulated wire in its own network namespace, the viewer in
// another; see tests/net/support/net-rig.js.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';

import { ADDRESSES } from '../../tools/testnet/lab.mjs';
import { artifactsDir, netRigForSuite, netSkipReason, waitFor } from './support/net-rig.js';

const skip = netSkipReason();

describe('over the TURN relay only', () => {
  const rig = netRigForSuite({ turn: true });

  test('the session goes live through the relay, with a relay candidate pair on both ends', { skip, timeout: 120000 }, async () => {
    await rig.goLive();
    for (const side of ['agent', 'viewer']) {
      // The pair's byte counts lag the frames already shown: wait for the
      // selected pair to have carried bytes both ways.
      let last = null;
      const pair = await waitFor(async () => {
        last = await rig.selectedPair(side);
        return last?.bytesSent > 0 && last?.bytesReceived > 0 ? last : null;
      }, { what: `the ${side}'s selected pair to carry bytes` }).catch((error) => {
        throw new Error(`${error.message}; last: ${JSON.stringify(last)}`);
      });
      assert.equal(pair.state, 'succeeded', `${side}: ${JSON.stringify(pair)}`);
      // A direct path does not exist: at least one end of the pair is the
      // relay's address, and the bytes went through it.
      const ends = [pair.local, pair.remote];
      assert.ok(ends.some((end) => end.type === 'relay' && end.address === ADDRESSES.service), `${side}: ${JSON.stringify(pair)}`);
    }
    // coturn saw the agent's credentials (user name "<expiry>:agent") and
    // made allocations for them.
    assert.match(rig.turn.log(), /\d{10}:agent/);
    assert.equal(await rig.agentText('#status'), '원격 지원이 진행 중입니다. 언제든지 즉시 종료할 수 있습니다.');
    await rig.main.screenshot({ path: path.join(artifactsDir, 'net-relay-agent-live.png') });
    await rig.viewer.screenshot({ path: path.join(artifactsDir, 'net-relay-viewer-live.png') });
  });

  test('the picture matches the screen, and a move on it arrives', { skip, timeout: 90000 }, async () => {
    await rig.pictureMatches({ what: 'the first picture' });
    const latency = await rig.changeToDisplay({ x: rig.xev.x, y: rig.xev.y + 300 });
    assert.ok(latency > 0, `${latency} ms`);
    await rig.pictureMatches({ what: 'the picture after the move' });
  });

  test('a click and keys from the viewer reach the X client, in order', { skip, timeout: 60000 }, async () => {
    const clicks = rig.xevClicks();
    await rig.clickAndType('relay42');
    await waitFor(() => rig.xevClicks() > clicks, { what: 'the click in xev' });
    await waitFor(() => rig.xevKeys().join('').endsWith('relay42'), { what: 'the keys in xev' }).catch((error) => {
      throw new Error(`${error.message}; xev saw: ${rig.xevKeys().join(' ')}`);
    });
  });
});

describe('without a relay', () => {
  const rig = netRigForSuite({ turn: false });

  test('the session fails with the failure text instead of hanging', { skip, timeout: 150000 }, async () => {
    await rig.requestJoin();
    await rig.approve();
    const failed = '연결에 실패했습니다. 즉시 종료 후 다시 시도해 주세요.';
    // The watchdog's one ICE restart cannot find a path either; the share
    // then ends by itself.
    await waitFor(async () => (await rig.agentText('#status')) === failed, { timeout: 120000, interval: 250, what: 'the failure text' }).catch(async (error) => {
      throw new Error(`${error.message}; the agent showed ${JSON.stringify((await rig.statusLog()).map((s) => s.text))}`);
    });
    // The server's "peer_ready" after the approval may write the live text
    // in between; the steps after it are fixed.
    const texts = (await rig.statusLog()).map((s) => s.text).filter((t) => t !== '원격 지원이 진행 중입니다. 언제든지 즉시 종료할 수 있습니다.');
    assert.deepEqual(texts.slice(texts.indexOf('화면 공유를 시작하는 중입니다…')), [
      '화면 공유를 시작하는 중입니다…',
      '연결이 지연되고 있어 경로를 다시 찾는 중입니다…',
      failed,
    ]);
    assert.equal(await rig.main.$('#live-banner'), null, 'no longer live');
    assert.equal((await rig.tapped()).frames.length, 0, 'no frame ever reached the viewer');
    await rig.main.screenshot({ path: path.join(artifactsDir, 'net-norelay-agent-failed.png') });
  });
});
