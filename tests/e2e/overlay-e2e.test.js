// The overlay as the customer sees it, on an X server without and with a
// compositing manager (xcompmgr), and when one starts or stops while the
// overlay shows a drawing: away from the drawing the screen is exactly as
// before, the drawing is in its colours, clicks beside and on it reach the
// window beneath, and clear, undo and the laser leave nothing behind. The
// real agent on Xvfb, its pages over CDP; annotation messages go to the
// overlay the way the main page's relay sends them. No network.
//
// Needs: <build>/src/shell/agent, Xvfb, xcompmgr, xmessage, xev, xdotool,
// xwininfo, ImageMagick's import. Screenshots: test-artifacts/overlay-*.png.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync } from 'node:fs';

import { agentBinary, grabScreen, invoke, saveScreen, startAgent, startX, waitFor, windowsByTitle, X_CLIENT_LIMIT_MS } from './support/agent.js';

const OVERLAY_TITLE = 'Palomir 표시';
const MAIN_TITLE = 'Palomir — 고객 에이전트';
const W = 1024;
const H = 768;
const ROOT = [0x2a, 0x5d, 0x84];
// The window the customer works in, under the drawing.
const BENEATH = { x: 480, y: 300, w: 320, h: 200 };

// Fractions of the screen, as the supporter's viewer sends them.
const LINE = { id: 'line', color: '#e11d48', width: 8, from: [0.3, 0.5], to: [0.7, 0.5] };
const POST = { id: 'post', color: '#22c55e', width: 12, from: [0.5, 0.12], to: [0.5, 0.3] };
const LASER = { color: '#f59e0b', at: [[0.85, 0.2], [0.1, 0.85]] };

const SLOW = { timeout: 30000 };
const missing = [agentBinary, '/usr/bin/xcompmgr'].filter((f) => !existsSync(f));
const skip = missing.length > 0 ? `missing ${missing.join(', ')}` : false;

const hex = (color) => [1, 3, 5].map((i) => parseInt(color.slice(i, i + 2), 16));
const stroke = ({ id, color, width, from, to }) => ({
  kind: 'stroke', id, color, width, points: [{ x: from[0], y: from[1] }, { x: to[0], y: to[1] }],
});

function pixel(image, x, y) {
  const i = (Math.round(y) * W + Math.round(x)) * 4;
  return [image[i], image[i + 1], image[i + 2]];
}

const same = (a, b, tolerance = 0) => a.every((c, i) => Math.abs(c - b[i]) <= tolerance);

// Distance from (x, y) to the segment a–b, in screen pixels.
function fromSegment(x, y, [ax, ay], [bx, by]) {
  const [px, py, qx, qy] = [ax * W, ay * H, bx * W, by * H];
  const dx = qx - px;
  const dy = qy - py;
  const t = Math.max(0, Math.min(1, ((x - px) * dx + (y - py) * dy) / (dx * dx + dy * dy || 1)));
  return Math.hypot(x - (px + t * dx), y - (py + t * dy));
}

const halfWidth = (s) => (s.width * H) / 1080 / 2;
// The laser's glow reaches 2.2 times its radius (at least 6, 14 at 1080 lines).
const LASER_REACH = 2.2 * Math.max(6, (14 * H) / 1080);

/**
 * Pixels of `image` that differ from `reference` although they lie more than
 * a few pixels away from everything in `drawn` (strokes and laser points),
 * outside the agent's main window.
 */
function changedAway(image, reference, drawn, main) {
  const changed = [];
  for (let y = 0; y < H; y++) {
    for (let x = 0; x < W; x++) {
      if (main && x >= main.x && x < main.x + main.width && y >= main.y && y < main.y + main.height) continue;
      const i = (y * W + x) * 4;
      if (image[i] === reference[i] && image[i + 1] === reference[i + 1] && image[i + 2] === reference[i + 2]) continue;
      const near = drawn.some((d) =>
        d.laser
          ? Math.hypot(x - d.laser[0] * W, y - d.laser[1] * H) <= LASER_REACH + 3
          : fromSegment(x, y, d.from, d.to) <= halfWidth(d) + 3);
      if (!near) changed.push([x, y, pixel(image, x, y), pixel(reference, x, y)]);
    }
  }
  return changed;
}

/** Points on the middle of a stroke, its ends left out. */
function along(s, count = 9) {
  return Array.from({ length: count }, (_, k) => {
    const t = 0.1 + (0.8 * k) / (count - 1);
    return [(s.from[0] + t * (s.to[0] - s.from[0])) * W, (s.from[1] + t * (s.to[1] - s.from[1])) * H];
  });
}

function startXev(display) {
  let output = '';
  const child = spawn('xev', ['-display', display, '-geometry', `${BENEATH.w}x${BENEATH.h}+${BENEATH.x}+${BENEATH.y}`,
    '-name', 'overlay-e2e-beneath', '-event', 'button'], { stdio: ['ignore', 'pipe', 'ignore'] });
  child.stdout.on('data', (d) => { output += String(d); });
  return { child, presses: () => [...output.matchAll(/ButtonPress.*\n.*root:\((\d+),(\d+)\)/g)].map((m) => [Number(m[1]), Number(m[2])]) };
}

function startCompositor(display) {
  const child = spawn('xcompmgr', ['-d', display], { stdio: 'ignore' });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  return {
    async stop() {
      child.kill('SIGTERM');
      await exited;
    },
  };
}

function defineScenario(title, { compositorFirst }) {
  describe(title, () => {
    let x;
    let agent;
    let xev;
    let desktop;
    let compositor = null;
    let main;
    let reference;
    let mainWindow;
    const tag = compositorFirst ? 'composited' : 'bare';
    const display = () => x.display;
    const save = (name) => saveScreen(display(), `overlay-${tag}-${name}.png`);
    const overlayId = () => windowsByTitle(display()).get(OVERLAY_TITLE)?.id;
    const shaped = () => !/No window shape defined/.test(execFileSync('xwininfo', ['-display', display(), '-id', overlayId(), '-shape'], { encoding: 'utf8', timeout: X_CLIENT_LIMIT_MS }));
    const pen = (message) => main.evaluate(async (m) => (await import('./shell.js')).emitTo('overlay', 'pen', m), message);
    const click = (px, py) => execFileSync('xdotool', ['mousemove', '--sync', String(px), String(py), 'click', '1'], {
      env: { ...process.env, DISPLAY: display() }, timeout: X_CLIENT_LIMIT_MS });

    /** Waits for a screen on which `check(image)` holds; saves it when it never comes. */
    async function screenWhere(check, what, name) {
      let image;
      await waitFor(() => {
        image = grabScreen(display());
        return check(image);
      }, { ...SLOW, interval: 200, what }).catch((error) => {
        save(`${name}-failed`);
        throw error;
      });
      save(name);
      return image;
    }

    const inColour = (image, s) => along(s).every(([px, py]) => same(pixel(image, px, py), hex(s.color), 3));
    const asBefore = (image, points) => points.every(([px, py]) => same(pixel(image, px, py), pixel(reference, px, py)));
    const laserAt = (image, [fx, fy]) => same(pixel(image, fx * W, fy * H), hex(LASER.color), 3);

    function assertNothingElse(image, drawn, what) {
      const changed = changedAway(image, reference, drawn, mainWindow);
      assert.equal(changed.length, 0, `${what}: ${changed.length} pixels away from the drawing changed, e.g. ${JSON.stringify(changed.slice(0, 3))}`);
    }

    before(async () => {
      if (skip) return;
      x = await startX({ width: W, height: H });
      // A plain desktop: a window of one colour under everything (a
      // compositing manager paints the bare root its own way).
      const colour = `#${ROOT.map((c) => c.toString(16).padStart(2, '0')).join('')}`;
      desktop = spawn('xmessage', ['-display', display(), '-geometry', `${W}x${H}+0+0`, '-title', 'overlay-e2e-desktop',
        '-bg', colour, '-fg', colour, '-bw', '0', '-buttons', '', ' '], { stdio: 'ignore' });
      await waitFor(() => windowsByTitle(display()).get('overlay-e2e-desktop')?.mapped, { what: 'the desktop' });
      xev = startXev(display());
      await waitFor(() => windowsByTitle(display()).get('overlay-e2e-beneath')?.mapped, { what: 'the window beneath' });
      if (compositorFirst) compositor = startCompositor(display());
      agent = await startAgent({ display: display() });
      main = await agent.page('index.html');
      await agent.page('overlay.html');
      mainWindow = await waitFor(() => {
        const w = windowsByTitle(display()).get(MAIN_TITLE);
        return w?.mapped ? w : null;
      }, { what: 'the main window' });
      if (compositorFirst) {
        // The compositing manager's selection is up; the overlay stays whole.
        await waitFor(() => overlayId() && !shaped(), { ...SLOW, what: 'the overlay left unshaped' });
      } else {
        await waitFor(() => overlayId() && shaped(), { ...SLOW, what: 'the overlay shaped' });
      }
    }, { timeout: 180000 });

    after(async () => {
      if (agent && process.env.PALOMIR_E2E_VERBOSE) console.log(agent.output());
      await agent?.stop();
      await compositor?.stop();
      xev?.child.kill();
      desktop?.kill();
      await x?.stop();
    }, { timeout: 90000 });

    test('shown over the screen with nothing drawn, the overlay changes no pixel', { skip, timeout: 120000 }, async () => {
      reference = grabScreen(display());
      assert.deepEqual(await invoke(main, 'show_overlay', { monitorId: 0 }), { ok: true, value: null });
      await waitFor(() => {
        const w = windowsByTitle(display()).get(OVERLAY_TITLE);
        return w?.mapped && w.width === W && w.height === H;
      }, { ...SLOW, what: 'the overlay over the screen' });
      // Drawn and taken away again: the page has repainted for the shown window.
      await pen(stroke(LINE));
      await screenWhere((image) => inColour(image, LINE), 'the first stroke', 'first');
      await pen({ kind: 'clear' });
      const image = await screenWhere((i) => asBefore(i, along(LINE)), 'the empty overlay', 'empty');
      // With the overlay mapped and empty, the screen is what it was without it.
      assertNothingElse(image, [], 'the empty overlay');
      assert.ok(same(pixel(image, BENEATH.x + 5, BENEATH.y + 5), [255, 255, 255]), 'the window beneath is seen');
      assert.ok(same(pixel(image, W - 10, H - 10), ROOT), 'the desktop is seen');
    });

    test('two strokes and the laser are seen in their colours and nothing else changes', { skip, timeout: 120000 }, async () => {
      await pen(stroke(LINE));
      await pen(stroke(POST));
      await pen({ kind: 'laser', x: LASER.at[0][0], y: LASER.at[0][1], color: LASER.color });
      const image = await screenWhere(
        (i) => inColour(i, LINE) && inColour(i, POST) && laserAt(i, LASER.at[0]),
        'the strokes and the laser', 'drawn');
      assertNothingElse(image, [LINE, POST, { laser: LASER.at[0] }], 'drawn');
    });

    test('clicks on the stroke and beside it reach the window beneath', { skip, timeout: 60000 }, async () => {
      const y = LINE.from[1] * H;
      const spots = [[600, Math.round(y)], [600, Math.round(y) + 12], [700, Math.round(y) - 40]];
      for (const [px, py] of spots) click(px, py);
      await waitFor(() => xev.presses().length >= spots.length, { ...SLOW, what: 'the presses beneath' });
      assert.deepEqual(xev.presses().slice(-spots.length), spots);
    });

    test('undo takes the newest stroke away and leaves the older one', { skip, timeout: 60000 }, async () => {
      await pen({ kind: 'undo' });
      const image = await screenWhere((i) => asBefore(i, along(POST)) && inColour(i, LINE), 'the newest stroke gone', 'undo');
      assertNothingElse(image, [LINE, { laser: LASER.at[0] }], 'after undo');
    });

    test('the laser moves and hides without a trace', { skip, timeout: 60000 }, async () => {
      const [from, to] = LASER.at;
      await pen({ kind: 'laser', x: to[0], y: to[1], color: LASER.color });
      let image = await screenWhere((i) => laserAt(i, to) && asBefore(i, [[from[0] * W, from[1] * H]]), 'the laser moved', 'laser-moved');
      assertNothingElse(image, [LINE, { laser: to }], 'laser moved');
      await pen({ kind: 'laser_hide' });
      image = await screenWhere((i) => asBefore(i, [[to[0] * W, to[1] * H]]) && inColour(i, LINE), 'the laser hidden', 'laser-hidden');
      assertNothingElse(image, [LINE], 'laser hidden');
    });

    test(compositorFirst ? 'the compositing manager stops: the drawing stays as it was' : 'a compositing manager starts: the drawing stays as it was', { skip, timeout: 120000 }, async () => {
      if (compositorFirst) {
        await compositor.stop();
        compositor = null;
        await waitFor(() => shaped(), { ...SLOW, what: 'the overlay shaped once the manager is gone' });
      } else {
        compositor = startCompositor(display());
        await waitFor(() => !shaped(), { ...SLOW, what: 'the overlay whole under the manager' });
      }
      await pen({ kind: 'laser', x: LASER.at[0][0], y: LASER.at[0][1], color: LASER.color });
      const image = await screenWhere((i) => inColour(i, LINE) && laserAt(i, LASER.at[0]), 'the drawing after the switch', 'switched');
      assertNothingElse(image, [LINE, { laser: LASER.at[0] }], 'after the switch');
    });

    test('clear leaves the screen as it was before anything was drawn', { skip, timeout: 60000 }, async () => {
      await pen({ kind: 'clear' });
      const image = await screenWhere((i) => asBefore(i, along(LINE)) && asBefore(i, [[LASER.at[0][0] * W, LASER.at[0][1] * H]]), 'everything gone', 'cleared');
      assertNothingElse(image, [], 'cleared');
      assert.deepEqual(await invoke(main, 'hide_overlay', {}), { ok: true, value: null });
    });
  });
}

defineScenario('the overlay on an X server without a compositing manager', { compositorFirst: false });
defineScenario('the overlay under a compositing manager', { compositorFirst: true });
