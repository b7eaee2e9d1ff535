// Without a compositing manager the X server ignores the overlay window's
// alpha: every transparent pixel would show black over the customer's
// screen. The native side therefore shows the window only where something
// is drawn, and learns where from this module: after each repaint it reads
// back the boxes the repaint can have changed and reports which of their
// pixels are drawn (alpha at least half) with `set_overlay_shape`. It
// reports under a compositing manager as well, so the native side can switch
// at once when one starts or stops. No DOM: this module runs as is under node.
import { LASER_GLOW_FACTOR, REFERENCE_HEIGHT, laserRadius } from './common/overlay-draw.js';

export const DRAWN_ALPHA = 128;
// Antialiasing reaches a pixel or so beyond the geometry.
const EDGE = 2;
// Past this many boxes, or this share of the canvas, the whole canvas is read.
const MAX_BOXES = 8;
const WHOLE_SHARE = 0.25;

/** What the model shows before a message: each stroke with its number of points, and the laser. */
export function snapshot(model) {
  return { strokes: model.strokes.map((s) => [s, s.points.length]), laser: model.laser };
}

// The device-pixel box around points[from..] of a W × H canvas, `pad` wider on every side.
function boxAround(points, from, pad, W, H) {
  let x0 = Infinity;
  let y0 = Infinity;
  let x1 = -Infinity;
  let y1 = -Infinity;
  for (let i = from; i < points.length; i++) {
    const x = points[i].x * W;
    const y = points[i].y * H;
    x0 = Math.min(x0, x);
    y0 = Math.min(y0, y);
    x1 = Math.max(x1, x);
    y1 = Math.max(y1, y);
  }
  const left = Math.max(0, Math.floor(x0 - pad));
  const top = Math.max(0, Math.floor(y0 - pad));
  const right = Math.min(W, Math.ceil(x1 + pad));
  const bottom = Math.min(H, Math.ceil(y1 + pad));
  return { left, top, width: right - left, height: bottom - top };
}

/**
 * The boxes of a W × H canvas whose pixels may differ after the model
 * changed from `before`: a list of { left, top, width, height } (empty when
 * nothing did), or null when any pixel may have.
 */
export function changedBoxes(before, model, W, H) {
  const now = new Set(model.strokes);
  // A stroke that went (undo, clear, the oldest of 200) may have lain under any other.
  if (before.strokes.some(([stroke]) => !now.has(stroke))) return null;
  const s = H / REFERENCE_HEIGHT;
  const had = new Map(before.strokes);
  const boxes = [];
  for (const stroke of model.strokes) {
    const count = had.get(stroke);
    if (count === stroke.points.length) continue;
    // An extension continues the line from its old last point. A lone
    // point's dot is stroked round its rim, so it reaches a whole line width
    // from the point; a line half of one.
    const from = count === undefined ? 0 : Math.max(0, count - 1);
    boxes.push(boxAround(stroke.points, from, Math.max(1, stroke.width * s) + EDGE, W, H));
  }
  if (before.laser !== model.laser) {
    const pad = LASER_GLOW_FACTOR * laserRadius(H) + EDGE;
    for (const laser of [before.laser, model.laser]) if (laser) boxes.push(boxAround([laser], 0, pad, W, H));
  }
  return boxes.filter((b) => b.width > 0 && b.height > 0);
}

const overlaps = (a, b) =>
  a.left < b.left + b.width && b.left < a.left + a.width && a.top < b.top + b.height && b.top < a.top + a.height;

function joined(a, b) {
  const left = Math.min(a.left, b.left);
  const top = Math.min(a.top, b.top);
  return {
    left,
    top,
    width: Math.max(a.left + a.width, b.left + b.width) - left,
    height: Math.max(a.top + a.height, b.top + b.height) - top,
  };
}

/** Overlapping boxes joined; null (the whole canvas) when what is left is many or large. */
export function mergeBoxes(boxes, W, H) {
  const out = [];
  for (let box of boxes) {
    for (let i = 0; i < out.length; ) {
      if (overlaps(box, out[i])) {
        box = joined(box, out.splice(i, 1)[0]);
        i = 0;
      } else {
        i++;
      }
    }
    out.push(box);
  }
  const area = out.reduce((sum, b) => sum + b.width * b.height, 0);
  return out.length > MAX_BOXES || area > WHOLE_SHARE * W * H ? null : out;
}

// Whether a Uint32Array over RGBA bytes holds alpha in its top byte.
const LITTLE_ENDIAN = new Uint8Array(Uint32Array.of(1).buffer)[0] === 1;

/**
 * Bits of the pixels of an RGBA image `width` × `height` whose alpha is at
 * least `threshold`: rows of ceil(width / 8) bytes, the most significant bit
 * the leftmost pixel. Null when no pixel is.
 *
 * A whole-canvas report runs this over millions of pixels on the page's
 * main thread, so it reads each pixel as one 32-bit word (alpha on top) and
 * builds a byte at a time.
 */
export function drawnBits(rgba, width, height, threshold = DRAWN_ALPHA) {
  const stride = (width + 7) >> 3;
  const out = new Uint8Array(stride * height);
  const aligned = LITTLE_ENDIAN && rgba.byteOffset % 4 === 0;
  if (!aligned) return drawnBitsByByte(rgba, width, height, threshold, out);
  const words = new Uint32Array(rgba.buffer, rgba.byteOffset, width * height);
  const least = (threshold << 24) >>> 0;
  const whole = width & ~7;
  let any = 0;
  for (let y = 0, i = 0, o = 0; y < height; y++) {
    for (let x = 0; x < whole; x += 8, i += 8) {
      const byte =
        (words[i] >= least ? 0x80 : 0) |
        (words[i + 1] >= least ? 0x40 : 0) |
        (words[i + 2] >= least ? 0x20 : 0) |
        (words[i + 3] >= least ? 0x10 : 0) |
        (words[i + 4] >= least ? 0x08 : 0) |
        (words[i + 5] >= least ? 0x04 : 0) |
        (words[i + 6] >= least ? 0x02 : 0) |
        (words[i + 7] >= least ? 0x01 : 0);
      out[o++] = byte;
      any |= byte;
    }
    if (whole < width) {
      let byte = 0;
      for (let x = whole; x < width; x++, i++) if (words[i] >= least) byte |= 0x80 >> (x & 7);
      out[o++] = byte;
      any |= byte;
    }
  }
  return any ? out : null;
}

function drawnBitsByByte(rgba, width, height, threshold, out) {
  const stride = (width + 7) >> 3;
  let any = false;
  for (let y = 0; y < height; y++) {
    const row = y * stride;
    let i = y * width * 4 + 3;
    for (let x = 0; x < width; x++, i += 4) {
      if (rgba[i] >= threshold) {
        out[row + (x >> 3)] |= 0x80 >> (x & 7);
        any = true;
      }
    }
  }
  return any ? out : null;
}

const BASE64 = new TextEncoder().encode('ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/');
const ascii = new TextDecoder();

/** Standard base64 with padding, written into bytes and decoded once (no string building per byte). */
export function toBase64(bytes) {
  const n = bytes.length;
  const out = new Uint8Array(Math.ceil(n / 3) * 4);
  let o = 0;
  let i = 0;
  for (; i + 2 < n; i += 3) {
    const group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out[o++] = BASE64[group >> 18];
    out[o++] = BASE64[(group >> 12) & 63];
    out[o++] = BASE64[(group >> 6) & 63];
    out[o++] = BASE64[group & 63];
  }
  if (i < n) {
    const group = (bytes[i] << 16) | (i + 1 < n ? bytes[i + 1] << 8 : 0);
    out[o++] = BASE64[group >> 18];
    out[o++] = BASE64[(group >> 12) & 63];
    out[o++] = i + 1 < n ? BASE64[(group >> 6) & 63] : 61;
    out[o++] = 61;
  }
  return ascii.decode(out);
}

/**
 * Collects what changed between repaints and reports it after each one.
 * invoke(command, args) -> Promise, as the shell's; its failures are ignored
 * (the next whole report sets everything again).
 */
export function createShapeReporter({ invoke }) {
  let pending = null; // boxes noted since the last report; null: the whole canvas

  return {
    /** Boxes from changedBoxes(), or null for the whole canvas. */
    note(boxes) {
      if (pending === null) return;
      if (boxes === null) pending = null;
      else pending.push(...boxes);
    },
    /** Called right after a repaint of `ctx` (W × H device pixels) from `model`. */
    report(ctx, W, H, model) {
      const noted = pending;
      pending = [];
      if (W < 1 || H < 1) return;
      const boxes = (noted && mergeBoxes(noted, W, H)) ?? [{ left: 0, top: 0, width: W, height: H }];
      const blank = model.strokes.length === 0 && !model.laser;
      for (const box of boxes) {
        const bits = blank ? null : drawnBits(ctx.getImageData(box.left, box.top, box.width, box.height).data, box.width, box.height);
        const args = { canvasWidth: W, canvasHeight: H, ...box, bits: bits ? toBase64(bits) : '' };
        Promise.resolve()
          .then(() => invoke('set_overlay_shape', args))
          .catch(() => {});
      }
    },
  };
}
