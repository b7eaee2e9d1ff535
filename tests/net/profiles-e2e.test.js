// A live session through the TURN relay while the agent's uplink is thin,
// slow or lossy (tools/testnet/profiles.mjs). The window on the shared screen
// keeps moving; the frame relay must mark congestion once the "frames" data
// channel holds more than 64 KiB, the stream drop to JPEG quality 42, and the
// supporter's picture keep up without a queue that grows: the send buffer
// and the time from a change to its display stay bounded. Input still
// arrives, in order.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';

import { PROFILES } from '../../tools/testnet/profiles.mjs';
import { artifactsDir, netRigForSuite, netSkipReason, waitFor } from './support/net-rig.js';

const skip = netSkipReason();
const THRESHOLD = 64 * 1024;
const MESSAGE_MAX = 96 * 1024;

describe('on a shaped uplink', () => {
  const rig = netRigForSuite({ turn: true, seed: 17 }, { live: true });

  for (const name of ['thin-lossy', 'slow']) {
    const profile = PROFILES[name];
    test(`${profile.title}: congestion lowers the quality, the picture keeps up, input keeps its order`, { skip, timeout: 240000 }, async () => {
      await rig.lab.shape(profile);
      try {
        const acksBefore = (await rig.acks()).length;
        const framesBefore = await rig.frameCount();
        await rig.startBuffered();

        // Twelve seconds of a moving window, with a change on the other side
        // of the screen every two seconds whose way to the viewer is timed.
        const dragging = rig.dragLoad({ seconds: 12 });
        const home = { x: rig.xev.x, y: rig.xev.y };
        const latencies = [];
        for (let i = 0; i < 5; i += 1) {
          const to = i % 2 === 0 ? { x: home.x, y: home.y + 180 } : home;
          latencies.push(await rig.changeToDisplay(to, { timeoutMs: 30000 }));
        }
        await dragging;
        const buffered = await rig.stopBuffered();
        const frames = await rig.framesSince(framesBefore);
        const acks = (await rig.acks()).slice(acksBefore);

        const congested = acks.filter((a) => a.congested).length;
        const peak = Math.max(...buffered.map(([, bytes]) => bytes));
        const low = frames.filter((f) => f.quality === 42).length;
        console.log(`# ${name}: frames ${frames.length}, at 42: ${low}, congested acks ${congested}/${acks.length}, ` +
          `buffer peak ${peak} B, change to display ${latencies.map((l) => Math.round(l)).join('/')} ms`);
        // The relay acknowledged late and marked it congested, and the
        // stream answered with quality 42.
        assert.ok(acks.length > 0, 'the page acknowledged frames');
        assert.ok(congested > 0, `no congested acknowledgement among ${acks.length}`);
        assert.ok(low > 0, `no frame at quality 42 among ${frames.length}: ${JSON.stringify(frames.slice(0, 5))}`);
        assert.ok(frames.every((f) => f.quality === 42 || f.quality === 62), 'every frame is at 42 or 62');

        // Bounded: the buffer never holds much more than the threshold and
        // one frame on top; a change reaches the viewer in seconds, and no
        // later than the first change did plus a margin (no queue builds up).
        const biggest = Math.max(...frames.map((f) => f.bytes));
        assert.ok(peak <= THRESHOLD + 4 * Math.max(biggest, MESSAGE_MAX), `send buffer peak ${peak} bytes (largest message ${biggest})`);
        assert.ok(Math.max(...latencies) < 10000, `change to display: ${latencies.join(', ')} ms`);
        assert.ok(latencies.at(-1) < latencies[0] + 3000, `change to display grows: ${latencies.join(', ')} ms`);

        // Once the screen is still, the picture catches up with it.
        await rig.pictureMatches({ timeout: 30000, what: `${name}: the picture after the load` });
        await rig.viewer.screenshot({ path: path.join(artifactsDir, `net-profile-${name}-viewer.png`) });

        // Input on the same path: a click and keys, in order.
        const clicks = rig.xevClicks();
        const word = name === 'slow' ? 'slow123' : 'lossy45';
        await rig.clickAndType(word);
        await waitFor(() => rig.xevClicks() > clicks, { timeout: 30000, what: 'the click in xev' });
        await waitFor(() => rig.xevKeys().join('').endsWith(word), { timeout: 30000, what: 'the keys in xev' }).catch((error) => {
          throw new Error(`${error.message}; xev saw: ${rig.xevKeys().join(' ')}`);
        });
      } finally {
        await rig.lab.shape(PROFILES.clear);
      }
    });
  }
});
