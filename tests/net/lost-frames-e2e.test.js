// The whole screen changing for 20 s on a 256 kbit/s uplink: far more than
// the link carries at the stream's slowest pace (one frame per 600 ms). The
// frame relay holds back what would take the "frames" channel past its
// bound, so no send is ever refused, and repairs what it held back with a
// key frame once the channel has drained: when the screen goes still, the
// supporter's picture equals it within 2 s of the backlog and that key frame
// reaching the viewer.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { PROFILES } from '../../tools/testnet/profiles.mjs';
import { BUFFER_BOUND } from '../../ui/relays.js';
import { ROOT_COLOR, artifactsDir, netRigForSuite, netSkipReason, waitFor } from './support/net-rig.js';

const skip = netSkipReason();
const LOAD_SECONDS = 20;
const MARGIN_MS = 2000;
const RATE_BITS = 256000;

function xsetroot(rig, args) {
  return new Promise((resolve, reject) => {
    execFile('xsetroot', ['-display', rig.x.display, ...args], { timeout: 10000 }, (error) => (error ? reject(error) : resolve()));
  });
}

// Noise over the whole root window (a random bitmap tiled across it), in
// new colours every step: every tile changes and none compresses well.
async function fullScreenChanges(rig, seconds) {
  const dir = mkdtempSync(path.join(tmpdir(), 'palomir-noise-'));
  try {
    const random = seeded(29);
    const files = [0, 1, 2].map((n) => {
      const file = path.join(dir, `noise${n}.xbm`);
      const bytes = Array.from({ length: (256 / 8) * 256 }, () => `0x${Math.floor(random() * 256).toString(16).padStart(2, '0')}`);
      writeFileSync(file, `#define noise_width 256\n#define noise_height 256\nstatic char noise_bits[] = {\n${bytes.join(',')}};\n`);
      return file;
    });
    const colours = ['#d04020', '#20a050', '#2040d0', '#e0c020', '#a020c0', '#20c0c0', '#f0f0f0'];
    const end = Date.now() + seconds * 1000;
    for (let i = 0; Date.now() < end; i += 1) {
      await xsetroot(rig, ['-bitmap', files[i % 3], '-fg', colours[i % 7], '-bg', colours[(i + 3) % 7]]);
      // The load's own pace, not a wait for anything.
      await sleep(100);
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

function seeded(seed) {
  let state = seed >>> 0;
  return () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state / 2 ** 32;
  };
}

describe('a whole screen changing on a 256 kbit/s uplink', () => {
  const rig = netRigForSuite({ turn: true, seed: 29 }, { live: true });

  test('the send buffer stays under its bound, no send is refused, and the picture converges once the screen is still', { skip, timeout: 420000 }, async () => {
    await rig.pictureMatches({ what: 'the first picture' });
    await rig.lab.shape(PROFILES.thin256);
    try {
      const framesBefore = await rig.frameCount();
      const keyframesBefore = (await rig.keyframeRequests()).length;
      await rig.startBuffered();

      await fullScreenChanges(rig, LOAD_SECONDS);
      await xsetroot(rig, ['-solid', `#${ROOT_COLOR.map((c) => c.toString(16).padStart(2, '0')).join('')}`]);
      const stillAt = Date.now();
      const sentAtStill = (await rig.sentFrames()).bytes;

      // The backlog: every byte handed to the channel before the screen went
      // still has reached the viewer.
      const receivedBytes = async () => (await rig.framesSince(0)).reduce((sum, f) => sum + (f.bytes ?? 0), 0);
      const receivedBefore = (await rig.framesSince(0)).slice(0, framesBefore).reduce((sum, f) => sum + (f.bytes ?? 0), 0);
      const sentBefore = sentAtStill; // the page's count covers the whole session, as the viewer's does
      await waitFor(async () => (await receivedBytes()) >= sentBefore, {
        timeout: 240000,
        interval: 100,
        what: `the viewer to receive the ${sentBefore - receivedBefore} bytes sent by the time the screen went still`,
      });
      // The arrival of the message that completed the backlog.
      let total = 0;
      const drainedAt = (await rig.framesSince(0)).find((f) => (total += f.bytes ?? 0) >= sentBefore).at;
      const drainMs = drainedAt - stillAt;

      await rig.pictureMatches({ timeout: drainMs + 60000, what: 'the picture after the load' });
      const matchedAt = Date.now();
      // What made the picture whole is the repair: the first key frame after
      // the screen went still, complete with its last message. (The match
      // itself is polled, and the agent's own clock keeps sending small
      // frames, so its time says less.)
      const frames = await rig.framesSince(framesBefore);
      const first = frames.findIndex((f) => f.at > stillAt && f.key === 1);
      let last = first;
      while (first >= 0 && frames[last + 1]?.key === 1) last += 1;
      const convergedAt = first >= 0 ? frames[last].at : NaN;
      const buffered = await rig.stopBuffered();
      const sent = await rig.sentFrames();
      const keyframes = (await rig.keyframeRequests()).slice(keyframesBefore);
      const sampledPeak = Math.max(...buffered.map(([, bytes]) => bytes));
      const keys = frames.filter((f) => f.key === 1 && f.at > stillAt);
      console.log(`# 256 kbit/s, ${LOAD_SECONDS} s of whole-screen changes: ${frames.length} messages (${sent.messages} sent in the session), ` +
        `buffer peak ${Math.max(sent.peak, sampledPeak)} B (bound ${BUFFER_BOUND}), refused sends ${sent.throws}, ` +
        `key frames asked ${keyframes.length} (${keyframes.map((k) => k - stillAt).join('/')} ms after still), ` +
        `drain ${drainMs} ms, converged ${convergedAt - stillAt} ms after still (matched by ${matchedAt - stillAt} ms), ` +
        `key frame messages after still ${keys.map((k) => `${k.bytes} B at ${k.at - stillAt} ms`).join(', ')}`);
      await rig.viewer.screenshot({ path: path.join(artifactsDir, 'net-lost-frames-viewer.png') });

      console.log(`# messages after still: ${frames.filter((f) => f.at > stillAt).map((f) => `${f.key}:${f.bytes}@${f.at - stillAt}`).join(' ')}`);
      assert.ok(first >= 0, 'a key frame after the screen went still');
      assert.equal(sent.throws, 0, 'no send was refused');
      assert.ok(sent.peak <= BUFFER_BOUND && sampledPeak <= BUFFER_BOUND, `buffer peak ${sent.peak} / ${sampledPeak} B`);
      // The load did reach the bound: something was held back and repaired.
      assert.ok(keyframes.length > 0, 'the relay asked for a key frame');
      // The repair is a key frame of the whole screen, which has to cross
      // the link after the backlog: about 60 KB here, near 2 s at 256 kbit/s
      // by itself. Beyond its own time on the wire the picture may take no
      // more than the margin.
      const keyBytes = frames.slice(first, last + 1).reduce((sum, f) => sum + f.bytes, 0);
      const keyOnWireMs = (keyBytes * 8 * 1000) / RATE_BITS;
      assert.ok(convergedAt - stillAt <= drainMs + keyOnWireMs + MARGIN_MS,
        `converged ${convergedAt - stillAt} ms after the screen went still; the backlog took ${drainMs} ms, the key frame of ${keyBytes} B needs ${Math.round(keyOnWireMs)} ms on the wire`);
    } finally {
      await rig.lab.shape(PROFILES.clear);
    }
  });
});
