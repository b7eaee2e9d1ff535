import { test } from 'node:test';
import assert from 'node:assert/strict';

import { decodeFrameMessage, encodeFrameMessage } from '../../ui/common/frame-message.js';

// A stand-in JPEG stream of `length` bytes: start and end markers around filler.
function jpegBytes(length, fill = 0x11) {
  const bytes = new Uint8Array(length).fill(fill);
  bytes.set([0xff, 0xd8], 0);
  bytes.set([0xff, 0xd9], length - 2);
  return bytes;
}

const hex = (s) => Uint8Array.from(s.split(/\s+/).filter(Boolean).map((b) => parseInt(b, 16)));

test('the reference message: one 240x1080 tile of 1000 bytes in a 1920x1080 keyframe', () => {
  const jpeg = jpegBytes(1000);
  const bytes = new Uint8Array(10 + 12 + 1000);
  bytes.set(hex('50 4C 01 01 80 07 38 04 01 00'), 0);
  bytes.set(hex('00 00 00 00 F0 00 38 04 E8 03 00 00'), 10);
  bytes.set(jpeg, 22);

  const decoded = decodeFrameMessage(bytes.buffer);
  assert.equal(decoded.ok, true, decoded.reason);
  assert.equal(decoded.keyframe, true);
  assert.equal(decoded.width, 1920);
  assert.equal(decoded.height, 1080);
  assert.equal(decoded.tiles.length, 1);
  const [tile] = decoded.tiles;
  assert.deepEqual({ x: tile.x, y: tile.y, w: tile.w, h: tile.h }, { x: 0, y: 0, w: 240, h: 1080 });
  assert.deepEqual(tile.jpeg, jpeg);

  // The scripted agent's packer writes exactly these bytes.
  const packed = new Uint8Array(
    encodeFrameMessage({ keyframe: true, width: 1920, height: 1080, tiles: [{ x: 0, y: 0, w: 240, h: 1080, jpeg }] }),
  );
  assert.deepEqual(packed, bytes);
});

test('several tiles come out in message order with their own bytes', () => {
  const tiles = [
    { x: 64, y: 0, w: 64, h: 64, jpeg: jpegBytes(40, 1) },
    { x: 0, y: 0, w: 64, h: 64, jpeg: jpegBytes(7, 2) },
    { x: 100, y: 36, w: 28, h: 28, jpeg: jpegBytes(300, 3) },
  ];
  const data = encodeFrameMessage({ keyframe: false, width: 128, height: 64, tiles });
  assert.equal(data.byteLength, 10 + 3 * 12 + 40 + 7 + 300);
  const decoded = decodeFrameMessage(data);
  assert.equal(decoded.ok, true, decoded.reason);
  assert.equal(decoded.keyframe, false);
  assert.deepEqual(
    decoded.tiles.map((t) => [t.x, t.y, t.w, t.h, t.jpeg.length, t.jpeg[2]]),
    [
      [64, 0, 64, 64, 40, 1],
      [0, 0, 64, 64, 7, 2],
      [100, 36, 28, 28, 300, 3],
    ],
  );
});

test('a typed-array view into a larger buffer is read at its own offset', () => {
  const message = new Uint8Array(encodeFrameMessage({ width: 8, height: 8, tiles: [{ x: 0, y: 0, w: 8, h: 8, jpeg: jpegBytes(10) }] }));
  const big = new Uint8Array(message.length + 7);
  big.set(message, 5);
  const decoded = decodeFrameMessage(big.subarray(5, 5 + message.length));
  assert.equal(decoded.ok, true, decoded.reason);
  assert.equal(decoded.tiles[0].jpeg.length, 10);
});

function valid() {
  return new Uint8Array(
    encodeFrameMessage({
      keyframe: true,
      width: 200,
      height: 100,
      tiles: [
        { x: 0, y: 0, w: 100, h: 100, jpeg: jpegBytes(20) },
        { x: 100, y: 50, w: 100, h: 50, jpeg: jpegBytes(30) },
      ],
    }),
  );
}

const u16 = (bytes, at, value) => new DataView(bytes.buffer).setUint16(at, value, true);
const u32 = (bytes, at, value) => new DataView(bytes.buffer).setUint32(at, value, true);
const SECOND = 10 + 12 + 20; // the second record's offset

const broken = [
  ['empty', () => new Uint8Array(0)],
  ['nine bytes of header', () => valid().slice(0, 9)],
  ['header only', () => valid().slice(0, 10)],
  ['wrong magic', (b) => (b[1] = 0x4d)],
  ['version 2', (b) => (b[2] = 2)],
  ['keyframe flag 2', (b) => (b[3] = 2)],
  ['width 0', (b) => u16(b, 4, 0)],
  ['height 0', (b) => u16(b, 6, 0)],
  ['tile count 0', (b) => u16(b, 8, 0)],
  ['tile count larger than the records', (b) => u16(b, 8, 3)],
  ['tile count smaller than the records', (b) => u16(b, 8, 1)],
  ['record header cut short', () => valid().slice(0, SECOND + 11)],
  ['last JPEG cut short', () => valid().slice(0, -1)],
  ['a byte after the last tile', () => Uint8Array.from([...valid(), 0])],
  ['JPEG length beyond the message', (b) => u32(b, SECOND + 8, 31)],
  ['JPEG length of 4 GiB - 1', (b) => u32(b, SECOND + 8, 0xffffffff)],
  ['JPEG length shorter than the stream', (b) => u32(b, 10 + 8, 19)],
  ['tile wider than the image', (b) => u16(b, SECOND + 4, 101)],
  ['tile below the image', (b) => u16(b, SECOND + 2, 51)],
  ['tile at x 65535', (b) => u16(b, SECOND, 65535)],
  ['tile of width 0', (b) => u16(b, 10 + 4, 0)],
  ['tile of height 0', (b) => u16(b, 10 + 6, 0)],
  ['JPEG without start marker', (b) => (b[SECOND + 12] = 0)],
  ['JPEG without end marker', (b) => (b[b.length - 1] = 0)],
];

for (const [name, damage] of broken) {
  test(`refused: ${name}`, () => {
    let bytes = valid();
    const replaced = damage(bytes);
    if (replaced instanceof Uint8Array) bytes = replaced;
    const decoded = decodeFrameMessage(bytes);
    assert.equal(decoded.ok, false);
    assert.equal(typeof decoded.reason, 'string');
    assert.equal(decoded.tiles, undefined, 'a refused message hands out no tiles');
  });
}

test('text and other non-binary data are refused', () => {
  for (const data of ['PL', null, undefined, 42, { byteLength: 10 }, [0x50, 0x4c]]) {
    assert.equal(decodeFrameMessage(data).ok, false);
  }
});
