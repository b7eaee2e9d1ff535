// One support session end to end on a wlroots compositor (tests/e2e/support/
// sway-rig.js): the real agent on its wlroots backends (screencopy, virtual
// pointer and keyboard) with its windows on sway's Xwayland, a Wayland
// client of our own, the development server and the viewer.
//
// Needs: <build>/tests/wayland/{sway_session,wl_test_client}, sway,
// Xwayland, xwininfo, and what the X11 session needs.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';

import { click, fill } from '../browser/support/browser.js';
import { artifactsDir, waitFor } from './support/agent.js';
import { startSwayRig, swaySkipReason } from './support/sway-rig.js';
import { comparePixels, inTestNet, readCanvas, sessionThreadsReach } from './support/session-rig.js';

const WIDTH = 1280;
const HEIGHT = 720;
const BACKGROUND = [0x33, 0x66, 0xcc];
const PATCH = { x: 900, y: 480, w: 240, h: 140, rgb: [0xff, 0x88, 0x00] };

const skip = swaySkipReason();

inTestNet('session end to end on sway (in a private network namespace)', import.meta.url, defineSession);

function defineSession() {
  let rig = {};

  before(async () => {
    if (skip) return;
    rig = await startSwayRig({ background: BACKGROUND });
    await rig.paint(PATCH.x, PATCH.y, PATCH.w, PATCH.h, PATCH.rgb);
  }, { timeout: 240000 });

  after(async () => {
    if (rig.agent && process.env.PALOMIR_E2E_VERBOSE) console.log(rig.serverOutput(), rig.agent.output(), rig.sessionLog?.());
    await rig.stop?.();
  }, { timeout: 90000 });

  // The agent's main window as Xwayland has it (root coordinates: sway's
  // layout, one output at 0,0).
  const agentWindow = () => {
    const info = execFileSync('xwininfo', ['-display', rig.sway.DISPLAY, '-name', 'Palomir — 고객 에이전트'], {
      encoding: 'utf8',
      timeout: 10000,
    });
    const field = (name) => Number(new RegExp(`${name}:\\s+(-?\\d+)`).exec(info)[1]);
    return { x: field('Absolute upper-left X'), y: field('Absolute upper-left Y'), w: field('Width'), h: field('Height') };
  };

  // What the client painted, the agent's window (with a margin) and the
  // pointer's corner left out.
  const expected = (canvas, skipRects) => {
    const want = Buffer.from(canvas.data);
    for (let y = 0; y < HEIGHT; y += 1) {
      for (let x = 0; x < WIDTH; x += 1) {
        const at = (y * WIDTH + x) * 4;
        if (skipRects.some((r) => x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h)) continue;
        const inPatch = x >= PATCH.x && x < PATCH.x + PATCH.w && y >= PATCH.y && y < PATCH.y + PATCH.h;
        const rgb = inPatch ? PATCH.rgb : BACKGROUND;
        want[at] = rgb[0];
        want[at + 1] = rgb[1];
        want[at + 2] = rgb[2];
      }
    }
    return want;
  };

  const toCanvas = async (x, y) => {
    const box = await rig.viewer.$eval('#ink', (el) => {
      const r = el.getBoundingClientRect();
      return { left: r.left, top: r.top, width: r.width, height: r.height };
    });
    return [box.left + ((x + 0.2) / WIDTH) * box.width, box.top + ((y + 0.2) / HEIGHT) * box.height];
  };

  test('the supporter sees the Wayland client\'s pixels through sway\'s screencopy', { skip, timeout: 150000 }, async () => {
    assert.match(rig.agent.output(), /플랫폼 wayland/);
    assert.match(rig.agent.output(), /wlroots/);
    await rig.goLive();
    const win = agentWindow();
    const margin = 64;
    const skipRects = [{ x: win.x - margin, y: win.y - margin, w: win.w + 2 * margin, h: win.h + 2 * margin }];
    let last = null;
    await waitFor(async () => {
      const canvas = await readCanvas(rig.viewer);
      if (canvas.width !== WIDTH || canvas.height !== HEIGHT) return false;
      last = comparePixels(expected(canvas, skipRects), canvas.data);
      return last.mean < 3 && last.badShare < 0.005;
    }, { timeout: 30000, interval: 250, what: 'the canvas to show the client' }).catch((error) => {
      throw new Error(`${error.message}; last difference ${JSON.stringify(last)}; agent window ${JSON.stringify(win)}\n${rig.agent.output().slice(-3000)}`);
    });
    await rig.viewer.screenshot({ path: path.join(artifactsDir, 'e2e-sway-viewer-live.png') });
  });

  test('a click lands on the exact pixel of the Wayland client and Korean text arrives', { skip, timeout: 60000 }, async () => {
    const from = rig.clientLines.lines.length;
    const [cx, cy] = await toCanvas(1000, 300);
    await rig.viewer.mouse.click(cx, cy);
    await rig.clientLines.wait((l) => l === 'button 272 pressed', { from, what: 'the press' });
    await rig.clientLines.wait((l) => l === 'button 272 released', { from, what: 'the release' });
    const seen = rig.clientLines.lines.slice(from);
    const moved = seen.slice(0, seen.indexOf('button 272 pressed')).filter((l) => /^(motion|pointer enter) /.test(l)).at(-1);
    const [, px, py] = /(-?[\d.]+) (-?[\d.]+)$/.exec(moved ?? '- -').map(Number);
    assert.ok(px === 1000 && py === 300, `${moved}; the client logged: ${seen.join(' | ')}`);
    await waitFor(() => rig.clientLines.lines.filter((l) => /^keyboard (enter|leave)$/.test(l)).at(-1) === 'keyboard enter', {
      what: 'the keyboard focus on the client',
    });

    const typedFrom = rig.clientLines.lines.length;
    await fill(rig.viewer, '#text-input', 'Az1! 한글');
    await click(rig.viewer, '#text-send');
    const want = ['U+0041', 'U+007A', 'U+0031', 'U+0021', 'U+0020', 'U+D55C', 'U+AE00'];
    await waitFor(() => {
      const got = rig.clientLines.lines.slice(typedFrom)
        .filter((l) => l.startsWith('key ') && l.includes(' pressed ') && !l.endsWith(' -'))
        .map((l) => l.slice(l.lastIndexOf(' ') + 1));
      return got.join(' ') === want.join(' ');
    }, { what: 'the typed text in the client' }).catch((error) => {
      throw new Error(`${error.message}; the client logged: ${rig.clientLines.lines.slice(typedFrom).join(' | ')}`);
    });
  });

  test('즉시 종료 ends the share and leaves no virtual device behind', { skip, timeout: 60000 }, async () => {
    const from = rig.clientLines.lines.length;
    await (await rig.agentButton('즉시 종료')).click();
    await waitFor(async () => (await rig.viewerState()) === 'ended', { what: 'the viewer to end' });
    await sessionThreadsReach(rig.agent.pid, 0);
    // The seat loses the share's pointer and keyboard: no device is left.
    await rig.clientLines.wait((l) => l === 'seat ', { from, what: 'the seat without devices' });
  });
}
