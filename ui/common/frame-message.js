// Frame messages from the agent's "frames" channel: a 10-byte header ("PL",
// version 1, keyframe flag, image width and height, tile count) and that many
// tile records (x, y, w, h, JPEG length, JPEG bytes), little-endian, nothing
// before, between or after them. Anything else is refused as a whole, so a
// damaged message is never half drawn.

export const HEADER_BYTES = 10;
export const RECORD_BYTES = 12;
export const VERSION = 1;

/** Whether `data` is a frame message with its keyframe flag set (byte 3), without decoding it. */
export function isKeyframeMessage(data) {
  return data instanceof ArrayBuffer && data.byteLength > 3 && new Uint8Array(data, 3, 1)[0] === 1;
}

function fail(reason) {
  return { ok: false, reason };
}

function asBytes(data) {
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  return null;
}

/**
 * decodeFrameMessage(data) →
 *   { ok: true, keyframe, width, height, tiles: [{ x, y, w, h, jpeg: Uint8Array }] }
 *   { ok: false, reason }
 * The tiles' JPEG bytes are views into `data`, in message order.
 */
export function decodeFrameMessage(data) {
  const bytes = asBytes(data);
  if (!bytes) return fail('not binary');
  if (bytes.length < HEADER_BYTES) return fail('truncated header');
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (bytes[0] !== 0x50 || bytes[1] !== 0x4c) return fail('bad magic');
  if (bytes[2] !== VERSION) return fail(`unknown version ${bytes[2]}`);
  const flag = bytes[3];
  if (flag !== 0 && flag !== 1) return fail('bad keyframe flag');
  const width = view.getUint16(4, true);
  const height = view.getUint16(6, true);
  const count = view.getUint16(8, true);
  if (width === 0 || height === 0) return fail('empty image');
  if (count === 0) return fail('no tiles');

  const tiles = [];
  let offset = HEADER_BYTES;
  for (let i = 0; i < count; i += 1) {
    if (bytes.length - offset < RECORD_BYTES) return fail(`truncated record ${i}`);
    const x = view.getUint16(offset, true);
    const y = view.getUint16(offset + 2, true);
    const w = view.getUint16(offset + 4, true);
    const h = view.getUint16(offset + 6, true);
    const length = view.getUint32(offset + 8, true);
    offset += RECORD_BYTES;
    if (w === 0 || h === 0) return fail(`empty tile ${i}`);
    if (x + w > width || y + h > height) return fail(`tile ${i} outside the image`);
    if (length > bytes.length - offset) return fail(`truncated tile ${i}`);
    const jpeg = bytes.subarray(offset, offset + length);
    // A complete JPEG stream: start-of-image first, end-of-image last.
    if (length < 4 || jpeg[0] !== 0xff || jpeg[1] !== 0xd8 || jpeg[length - 2] !== 0xff || jpeg[length - 1] !== 0xd9) {
      return fail(`tile ${i} is not a JPEG stream`);
    }
    tiles.push({ x, y, w, h, jpeg });
    offset += length;
  }
  if (offset !== bytes.length) return fail('bytes after the last tile');
  return { ok: true, keyframe: flag === 1, width, height, tiles };
}

/** Builds one message (the viewer's tests and the scripted agent use it). */
export function encodeFrameMessage({ keyframe = false, width, height, tiles }) {
  const total = tiles.reduce((sum, t) => sum + RECORD_BYTES + t.jpeg.length, HEADER_BYTES);
  const bytes = new Uint8Array(total);
  const view = new DataView(bytes.buffer);
  bytes[0] = 0x50;
  bytes[1] = 0x4c;
  bytes[2] = VERSION;
  bytes[3] = keyframe ? 1 : 0;
  view.setUint16(4, width, true);
  view.setUint16(6, height, true);
  view.setUint16(8, tiles.length, true);
  let offset = HEADER_BYTES;
  for (const t of tiles) {
    view.setUint16(offset, t.x, true);
    view.setUint16(offset + 2, t.y, true);
    view.setUint16(offset + 4, t.w, true);
    view.setUint16(offset + 6, t.h, true);
    view.setUint32(offset + 8, t.jpeg.length, true);
    bytes.set(t.jpeg, offset + RECORD_BYTES);
    offset += RECORD_BYTES + t.jpeg.length;
  }
  return bytes.buffer;
}
