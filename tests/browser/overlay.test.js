// The overlay page in headless chromium: what lands on the canvas's device
// pixels. Messages go in as "pen" events through the test double of the shell.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, resize, waitForListener, saveScreenshot } from './support/browser.js';
import { startStaticServer, FAKE_SHELL } from './support/static-server.js';

let server;
let browser;

before(async () => {
  server = await startStaticServer({ overrides: { '/shell.js': FAKE_SHELL } });
  browser = await launchBrowser();
}, { timeout: 120000 });

after(async () => {
  await browser?.close();
  await server?.close();
}, { timeout: 60000 });

async function openOverlay(t, { width = 640, height = 1080, deviceScaleFactor = 1 } = {}) {
  const opened = await openPage(browser, `${server.url}/overlay.html`, { viewport: { width, height }, deviceScaleFactor });
  t.after(() => opened.context.close());
  await waitForListener(opened.page, 'pen');
  return opened;
}

// Delivers the messages as "pen" events and waits for the display frame that
// repaints them (the overlay's frame callback was queued first, so it has run
// when ours does).
function send(page, ...messages) {
  return page.evaluate(async (list) => {
    for (const m of list) window.__emitEvent('pen', m);
    await new Promise((resolve) => requestAnimationFrame(() => resolve()));
  }, messages);
}

// RGBA of device pixels of the board, keyed "x,y".
async function pixels(page, points) {
  return page.evaluate((list) => {
    const canvas = document.getElementById('board');
    const ctx = canvas.getContext('2d');
    const out = {};
    for (const [x, y] of list) out[`${x},${y}`] = [...ctx.getImageData(x, y, 1, 1).data];
    return out;
  }, points);
}

async function pixel(page, x, y) {
  return (await pixels(page, [[x, y]]))[`${x},${y}`];
}

async function board(page) {
  return page.evaluate(() => {
    const c = document.getElementById('board');
    const r = c.getBoundingClientRect();
    return { width: c.width, height: c.height, cssWidth: r.width, cssHeight: r.height, ratio: devicePixelRatio };
  });
}

const CLEAR = [0, 0, 0, 0];

for (const scale of [1, 2]) {
  test(`a stroke covers the expected device pixels in its colour at device scale ${scale}`, async (t) => {
    const { page, errors } = await openOverlay(t, { width: 640, height: 1080, deviceScaleFactor: scale });
    const W = 640 * scale;
    const H = 1080 * scale;
    // One CSS pixel of the canvas box is `scale` backing pixels: the backing
    // store maps 1:1 onto the device.
    assert.deepEqual(await board(page), { width: W, height: H, cssWidth: 640, cssHeight: 1080, ratio: scale });

    await send(page, { kind: 'stroke', id: 'h', color: '#1E90fF', width: 4, points: [{ x: 0.25, y: 0.5 }, { x: 0.75, y: 0.5 }] });
    const color = [0x1e, 0x90, 0xff, 255];
    const lw = 4 * scale; // on a 2160-pixel-high canvas, 8 pixels
    const mid = W / 2;
    const top = H / 2 - lw / 2;
    const column = [];
    for (let y = top - 2; y < top + lw + 2; y++) column.push([mid, y]);
    const got = await pixels(page, column);
    for (const [x, y] of column) {
      const inside = y >= top && y < top + lw;
      assert.deepEqual(got[`${x},${y}`], inside ? color : CLEAR, `pixel ${x},${y}`);
    }
    // Round caps reach lw / 2 past each end, and no further.
    assert.deepEqual(await pixel(page, W / 4 - 1, H / 2), color);
    assert.deepEqual(await pixel(page, (3 * W) / 4, H / 2), color);
    assert.deepEqual(await pixel(page, W / 4 - lw / 2 - 2, H / 2), CLEAR);
    assert.deepEqual(await pixel(page, (3 * W) / 4 + lw / 2 + 1, H / 2), CLEAR);
    assert.deepEqual(errors, []);
  });
}

test('a stroke of one point is a filled dot; a point past the edge is drawn on it', async (t) => {
  const { page } = await openOverlay(t, { width: 400, height: 1080 });
  await send(page,
    { kind: 'stroke', id: 'dot', color: '#00aa00', width: 10, points: [{ x: 0.5, y: 0.25 }] },
    { kind: 'stroke', id: 'edge', color: '#aa00aa', width: 6, points: [{ x: 1.5, y: 0.6 }, { x: 1.5, y: 0.8 }] },
  );
  const cx = 200;
  const cy = 270;
  const probes = [];
  for (let dy = -14; dy <= 14; dy++) for (let dx = -14; dx <= 14; dx++) probes.push([cx + dx, cy + dy]);
  const got = await pixels(page, probes);
  for (const [x, y] of probes) {
    // Distance from the pixel's centre to the dot's centre.
    const d = Math.hypot(x + 0.5 - cx, y + 0.5 - cy);
    if (d <= 5) assert.deepEqual(got[`${x},${y}`], [0, 0xaa, 0, 255], `inside at ${x},${y}`);
    if (d >= 12) assert.deepEqual(got[`${x},${y}`], CLEAR, `outside at ${x},${y}`);
  }
  // x = 1.5 clamps to the right edge: the last column carries the line.
  assert.deepEqual(await pixel(page, 399, 756), [0xaa, 0, 0xaa, 255]);
  assert.deepEqual(await pixel(page, 390, 756), CLEAR);
});

test('the laser has an opaque core and a glow that fades out at 2.2 × 28 px on a 2160-pixel-high canvas', async (t) => {
  const { page } = await openOverlay(t, { width: 640, height: 1080, deviceScaleFactor: 2 });
  const cx = 640;
  const cy = 1080;
  await send(page,
    { kind: 'laser', x: 0.5, y: 0.5, color: '#00FF00' },
    // Sent after the laser, painted under it.
    { kind: 'stroke', id: 'under', color: '#ff0000', width: 1, points: [{ x: 0.5, y: 0.2 }, { x: 0.5, y: 0.8 }] },
  );
  const row = [];
  for (let d = 0; d <= 66; d++) row.push([cx + d, cy]);
  const got = await pixels(page, row);
  const at = (d) => got[`${cx + d},${cy}`];

  // Core: radius 0.45 × 28 = 12.6, the plain colour over the stroke.
  for (let d = 0; d <= 11; d++) assert.deepEqual(at(d), [0, 255, 0, 255], `core at ${d}`);
  // Glow: translucent green fading to nothing at 61.6.
  let previous = 255;
  for (let d = 14; d <= 60; d++) {
    const [r, g, b, a] = at(d);
    assert.ok(a > 0 && a < 255 && a <= previous, `alpha ${a} at ${d} after ${previous}`);
    assert.ok(r < 8 && b < 8 && g > 240, `colour ${[r, g, b]} at ${d}`);
    previous = a;
  }
  // The 0.35 stop (21.56 px) is at about 153/255.
  assert.ok(Math.abs(at(21)[3] - 153) <= 8, `alpha at the middle stop: ${at(21)[3]}`);
  for (let d = 63; d <= 66; d++) assert.deepEqual(at(d), CLEAR, `beyond the glow at ${d}`);

  // "laser_hide" leaves the stroke.
  await send(page, { kind: 'laser_hide' });
  assert.deepEqual(await pixel(page, cx, cy), [255, 0, 0, 255]);
  assert.deepEqual(await pixel(page, cx + 20, cy), CLEAR);
});

test('a resize repaints at once at the new size with the same strokes', async (t) => {
  const { page, errors } = await openOverlay(t, { width: 800, height: 600 });
  await send(page,
    { kind: 'stroke', id: 'v', color: '#ff8800', width: 6, points: [{ x: 0.5, y: 0.1 }, { x: 0.5, y: 0.9 }] },
    { kind: 'laser', x: 0.25, y: 0.25, color: '#0000ff' },
  );
  assert.deepEqual(await pixel(page, 400, 300), [255, 0x88, 0, 255]);

  // Look at the canvas inside the resize event itself, after the overlay's
  // own handler and before any display frame.
  await page.evaluate(() => {
    window.addEventListener('resize', () => {
      const c = document.getElementById('board');
      const ctx = c.getContext('2d');
      window.__afterResize = {
        size: [c.width, c.height],
        stroke: [...ctx.getImageData(600, 450, 1, 1).data],
        laser: [...ctx.getImageData(300, 225, 1, 1).data],
        oldStroke: [...ctx.getImageData(400, 300, 1, 1).data],
      };
    }, { once: true });
  });
  await resize(page, { width: 1200, height: 900 });
  await page.waitForFunction(() => window.__afterResize);
  assert.deepEqual(await page.evaluate(() => window.__afterResize), {
    size: [1200, 900],
    stroke: [255, 0x88, 0, 255],
    laser: [0, 0, 255, 255],
    oldStroke: CLEAR,
  });
  assert.deepEqual(errors, []);
});

test('the page: transparent, no cursor, no errors under the content policy; screenshot', async (t) => {
  const { page, errors } = await openOverlay(t, { width: 960, height: 540, deviceScaleFactor: 2 });
  assert.deepEqual(await page.evaluate(() => {
    const s = getComputedStyle(document.body);
    return { title: document.title, lang: document.documentElement.lang, background: s.backgroundColor, cursor: s.cursor, overflow: s.overflow };
  }), { title: 'Palomir 표시', lang: 'ko', background: 'rgba(0, 0, 0, 0)', cursor: 'none', overflow: 'hidden' });

  const wave = Array.from({ length: 200 }, (_, i) => ({ x: 0.1 + i * 0.004, y: 0.5 + 0.2 * Math.sin(i / 12) }));
  await send(page,
    { kind: 'stroke', id: 'wave', color: '#f43f5e', width: 6, points: wave },
    { kind: 'stroke', id: 'box', color: '#22C55E', width: 4, points: [{ x: 0.2, y: 0.2 }, { x: 0.4, y: 0.2 }, { x: 0.4, y: 0.4 }, { x: 0.2, y: 0.4 }, { x: 0.2, y: 0.2 }] },
    { kind: 'stroke', id: 'dot', color: '#3b82f6', width: 12, points: [{ x: 0.7, y: 0.25 }] },
    { kind: 'laser', x: 0.8, y: 0.6, color: '#facc15' },
  );
  await saveScreenshot(page, 'overlay');
  assert.deepEqual(errors, []);
});

// Replays the page's set_overlay_shape reports into a bitmap, as the native
// side keeps it, and compares it with the canvas: every pixel at least half
// opaque must be reported drawn, and no other. Runs in the page.
function shapeAgainstCanvas() {
  const canvas = document.getElementById('board');
  const W = canvas.width;
  const H = canvas.height;
  window.__mask ??= { W: 0, H: 0, bits: null, seen: 0 };
  const m = window.__mask;
  const calls = window.__shellCalls.filter((c) => c.command === 'set_overlay_shape');
  for (const { args } of calls.slice(m.seen)) {
    if (args.canvasWidth !== m.W || args.canvasHeight !== m.H) {
      Object.assign(m, { W: args.canvasWidth, H: args.canvasHeight, bits: new Uint8Array(args.canvasWidth * args.canvasHeight) });
    }
    const bytes = Uint8Array.from(atob(args.bits), (c) => c.charCodeAt(0));
    const stride = (args.width + 7) >> 3;
    for (let y = 0; y < args.height; y++) {
      for (let x = 0; x < args.width; x++) {
        const on = bytes.length > 0 && (bytes[y * stride + (x >> 3)] & (0x80 >> (x & 7))) !== 0;
        m.bits[(args.top + y) * m.W + args.left + x] = on ? 1 : 0;
      }
    }
  }
  m.seen = calls.length;
  if (m.W !== W || m.H !== H) return { reports: calls.length, problem: `reported ${m.W}x${m.H}, canvas ${W}x${H}` };
  const alpha = canvas.getContext('2d').getImageData(0, 0, W, H).data;
  let drawn = 0;
  const wrong = [];
  for (let i = 0; i < W * H; i++) {
    const on = alpha[i * 4 + 3] >= 128;
    if (on) drawn++;
    // The canvas rasterises a whole polyline afresh on every repaint, and
    // the rim pixels of its older part may move an alpha level or two across
    // the threshold, outside any box that changed. Those stay as reported.
    const rim = Math.abs(alpha[i * 4 + 3] - 128) <= 16;
    if (on !== (m.bits[i] === 1) && !rim && wrong.length < 5) wrong.push([i % W, Math.floor(i / W), alpha[i * 4 + 3]]);
  }
  return { reports: calls.length, drawn, wrong };
}

test('the reported shape is exactly the drawn pixels after every kind of change', async (t) => {
  const { page, errors } = await openOverlay(t, { width: 640, height: 360, deviceScaleFactor: 2 });
  const check = async (what, { drawn = true } = {}) => {
    const got = await page.evaluate(shapeAgainstCanvas);
    assert.equal(got.problem, undefined, what);
    assert.deepEqual(got.wrong, [], `${what}: pixels [x, y, alpha] reported wrongly`);
    assert.equal(got.drawn > 0, drawn, `${what}: something drawn`);
    return got.reports;
  };
  await check('at load', { drawn: false });

  const wave = (id, from, n, color = '#f43f5e', width = 6) => ({
    kind: 'stroke', id, color, width,
    points: Array.from({ length: n }, (_, i) => ({ x: (from + i) * 0.003, y: 0.5 + 0.3 * Math.sin((from + i) / 15) })),
  });
  await send(page, wave('w', 0, 40));
  await check('a new stroke');
  // Extended over several messages within one frame and across frames.
  await send(page, wave('w', 39, 30), wave('w', 68, 30));
  await send(page, wave('w', 97, 100));
  await check('an extended stroke');
  await send(page,
    { kind: 'stroke', id: 'dot', color: '#3b82f6', width: 24, points: [{ x: 0.95, y: 0.05 }] },
    { kind: 'stroke', id: 'edge', color: '#22c55e', width: 10, points: [{ x: 0, y: 1 }, { x: 1, y: 1 }] },
    { kind: 'laser', x: 0.2, y: 0.2, color: '#facc15' });
  await check('a dot, a stroke along the edge and the laser');
  const reportedArea = () => page.evaluate(() => window.__shellCalls
    .filter((c) => c.command === 'set_overlay_shape').reduce((sum, { args }) => sum + args.width * args.height, 0));
  for (const [x, y] of [[0.21, 0.2], [0.6, 0.55], [0, 0], [1, 1]]) {
    const area = await reportedArea();
    await send(page, { kind: 'laser', x, y, color: '#facc15' });
    await check(`the laser moved to ${x}, ${y}`);
    // Where it was and where it is, not the whole canvas.
    assert.ok((await reportedArea()) - area < (1280 * 720) / 20, `the laser moved to ${x}, ${y}: area read back`);
  }
  await send(page, { kind: 'stroke', id: 'dot', color: '#3b82f6', width: 24, points: [{ x: 0.9, y: 0.1 }] });
  await check('a dot extended into a line');
  await send(page, { kind: 'undo' });
  await check('undo');
  await send(page, { kind: 'laser_hide' });
  await check('laser hidden');
  await resize(page, { width: 500, height: 300 });
  await page.waitForFunction(() => window.__shellCalls.filter((c) => c.command === 'set_overlay_shape').at(-1).args.canvasWidth === 1000);
  await check('resized');
  await send(page, { kind: 'clear' });
  await check('cleared', { drawn: false });
  assert.deepEqual(errors, []);
});
