#!/usr/bin/env node
// The overlay page's share of one whole-canvas set_overlay_shape report (an
// undo or clear repaints everything): the drawn-pixel bits of a 1920 × 1080
// dense drawing and their base64, as ui/overlay-shape.js does them, against
// the byte-at-a-time baseline they replaced. Alternates A and B in the same
// run; prints median and best times and the ratios.
//
//   node bench/overlay-report.mjs [rounds]
import { drawnBits, toBase64 } from '../ui/overlay-shape.js';

const rounds = Number(process.argv[2] ?? 40);
const W = 1920;
const H = 1080;

// The baseline: one alpha byte at a time, and a string built from chars.
function drawnBitsBaseline(rgba, width, height, threshold = 128) {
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
function toBase64Baseline(bytes) {
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

// Antialiased hatching over the whole canvas, as getImageData returns it.
const rgba = new Uint8ClampedArray(W * H * 4);
for (let y = 0; y < H; y++) {
  for (let x = 0; x < W; x++) {
    const d = (x + y) % 9;
    const i = (y * W + x) * 4;
    rgba[i] = 230;
    rgba[i + 3] = d < 2 ? 255 : d === 2 ? 120 : 0;
  }
}

const variants = {
  current: () => toBase64(drawnBits(rgba, W, H)),
  baseline: () => toBase64Baseline(drawnBitsBaseline(rgba, W, H)),
};
if (variants.current() !== variants.baseline()) throw new Error('the two give different reports');

const times = { current: [], baseline: [] };
for (let r = 0; r < rounds; r++) {
  const order = r % 2 === 0 ? ['current', 'baseline'] : ['baseline', 'current'];
  for (const name of order) {
    const t0 = performance.now();
    variants[name]();
    times[name].push(performance.now() - t0);
  }
}
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const best = (v) => Math.min(...v);
console.log(`${W}x${H} dense drawing, bits + base64 of one whole-canvas report, ${rounds} rounds alternating:`);
for (const name of ['current', 'baseline']) {
  console.log(`  ${name.padEnd(8)} median ${median(times[name]).toFixed(2)} ms, best ${best(times[name]).toFixed(2)} ms`);
}
console.log(`  ratio current / baseline: median ${(median(times.current) / median(times.baseline)).toFixed(2)}x, ` +
  `best ${(best(times.current) / best(times.baseline)).toFixed(2)}x`);
