// The page-side frame message module against messages recorded from the
// agent's own packer (tests/fixtures/frames, written by make_frame_fixtures):
// a layout change on one side only fails here.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { HEADER_BYTES, RECORD_BYTES, VERSION, decodeFrameMessage, encodeFrameMessage } from '../../ui/common/frame-message.js';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const FRAMES = path.join(ROOT, 'tests/fixtures/frames');

// What each recorded message holds (tests/fixtures/frames/README.md).
const RECORDED = [
  { file: 'keyframe_320x240_quadrants.bin', keyframe: true, width: 320, height: 240, rects: [[0, 0, 320, 240]] },
  { file: 'update_320x240.bin', keyframe: false, width: 320, height: 240, rects: [[64, 64, 64, 64], [256, 192, 64, 48]] },
  {
    file: 'keyframe_1024x600_gradient.bin',
    keyframe: true,
    width: 1024,
    height: 600,
    rects: [[0, 0, 342, 600], [342, 0, 342, 600], [684, 0, 340, 600]],
  },
  { file: 'keyframe_512x256_noise.0.bin', keyframe: true, width: 512, height: 256, rects: [[0, 0, 171, 256], [171, 0, 171, 256]] },
  { file: 'keyframe_512x256_noise.1.bin', keyframe: true, width: 512, height: 256, rects: [[342, 0, 170, 256]] },
];

for (const want of RECORDED) {
  test(`${want.file}: decoded as recorded, and encoded back to the same bytes`, () => {
    const recorded = readFileSync(path.join(FRAMES, want.file));
    const decoded = decodeFrameMessage(new Uint8Array(recorded));
    assert.equal(decoded.ok, true, decoded.reason);
    assert.equal(decoded.keyframe, want.keyframe);
    assert.equal(decoded.width, want.width);
    assert.equal(decoded.height, want.height);
    assert.deepEqual(decoded.tiles.map((t) => [t.x, t.y, t.w, t.h]), want.rects);
    const again = new Uint8Array(encodeFrameMessage(decoded));
    assert.ok(Buffer.from(again).equals(recorded), 'the page-side encoder writes the native layout byte for byte');
  });
}

test('header constants match the native packer', () => {
  const header = readFileSync(path.join(ROOT, 'src/stream/frame_message.h'), 'utf8');
  const constant = (name) => Number(header.match(new RegExp(`${name} = (\\d+);`))?.[1]);
  assert.equal(HEADER_BYTES, constant('kMessageHeaderBytes'));
  assert.equal(RECORD_BYTES, constant('kTileHeaderBytes'));
  assert.equal(VERSION, constant('kMessageVersion'));
});
