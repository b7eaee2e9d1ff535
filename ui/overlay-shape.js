// Without a compositing manager the X server ignores the overlay window's
// alpha: every transparent pixel would show black over the customer's
// screen. The native side therefore shows the window only where something
// is drawn, and learns where from this module: after each repaint it reads
// back the boxes the repaint can have changed and reports which of their
// pixels are drawn (alpha at least half) with `set_overlay_shape`. It
// reports under a compositing manager as well, so the native side can switch
// at once when one starts or stops. No DOM: this module runs as is under node.
import { LASER_GLOW_FACTOR, REFERENCE_HEIGHT, laserRadius } from './overlay-draw.js';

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

/**
 * Bits of the pixels of an RGBA image `width` × `height` whose alpha is at
 * least `threshold`: rows of ceil(width / 8) bytes, the most significant bit
 * the leftmost pixel. Null when no pixel is.
 */
export function drawnBits(rgba, width, height, threshold = DRAWN_ALPHA) {
  const stride = (width + 7) >> 3;
  const out = new Uint8Array(stride * height);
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

export function toBase64(bytes) {
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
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
