// One support session end to end on GNOME's Wayland (tests/e2e/support/
// gnome-rig.js): the real agent on its Wayland backends (mutter's screen-cast
// and remote-desktop services) with its windows on Xwayland, a Wayland
// client of our own, the development server and the viewer.
//
// Needs: <build>/tests/wayland/{gnome_session,wl_test_client}, mutter,
// pipewire, wireplumber, dbus-send, xwininfo, and what the X11 session needs.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';

import { click, fill } from '../browser/support/browser.js';
import { artifactsDir, waitFor } from './support/agent.js';
import { gnomeSkipReason, startGnomeRig } from './support/gnome-rig.js';
import { comparePixels, inTestNet, readCanvas, sessionThreadsReach } from './support/session-rig.js';

const WIDTH = 1280;
const HEIGHT = 720;
const BACKGROUND = [0x33, 0x66, 0xcc];
const PATCH = { x: 900, y: 480, w: 240, h: 140, rgb: [0xff, 0x88, 0x00] };

const skip = gnomeSkipReason();

inTestNet('session end to end on GNOME Wayland (in a private network namespace)', import.meta.url, defineSession);

function defineSession() {
  let rig = {};

  before(async () => {
    if (skip) return;
    rig = await startGnomeRig({ width: WIDTH, height: HEIGHT, background: BACKGROUND });
    await rig.paint(PATCH.x, PATCH.y, PATCH.w, PATCH.h, PATCH.rgb);
  }, { timeout: 240000 });

  after(async () => {
    if (rig.agent && process.env.PALOMIR_E2E_VERBOSE) console.log(rig.serverOutput(), rig.agent.output());
    await rig.stop?.();
  }, { timeout: 90000 });

  // The agent's main window as Xwayland has it (root coordinates, which are
  // the logical layout's here: one monitor at 0,0).
  const agentWindow = () => {
    const info = execFileSync('xwininfo', ['-display', rig.gnome.DISPLAY, '-name', 'Palomir — 고객 에이전트'], {
      env: { ...process.env, XAUTHORITY: rig.gnome.XAUTHORITY },
      encoding: 'utf8',
      timeout: 10000,
    });
    const field = (name) => Number(new RegExp(`${name}:\\s+(-?\\d+)`).exec(info)[1]);
    return { x: field('Absolute upper-left X'), y: field('Absolute upper-left Y'), w: field('Width'), h: field('Height') };
  };

  // What the client painted, with the agent's window (and a margin for its
  // frame and shadow) left out of the comparison.
  const expected = (canvas, skipRect) => {
    const want = Buffer.from(canvas.data);
    for (let y = 0; y < HEIGHT; y += 1) {
      for (let x = 0; x < WIDTH; x += 1) {
        const at = (y * WIDTH + x) * 4;
        const inSkip = x >= skipRect.x && x < skipRect.x + skipRect.w && y >= skipRect.y && y < skipRect.y + skipRect.h;
        if (inSkip) continue;
        const inPatch = x >= PATCH.x && x < PATCH.x + PATCH.w && y >= PATCH.y && y < PATCH.y + PATCH.h;
        const rgb = inPatch ? PATCH.rgb : BACKGROUND;
        want[at] = rgb[0];
        want[at + 1] = rgb[1];
        want[at + 2] = rgb[2];
      }
    }
    return want;
  };

  // Where the viewer's input layer (the drawing canvas over the picture)
  // puts screen point x,y: it sends the fraction of its box, and the agent
  // rounds fraction × size.
  const toCanvas = async (x, y) => {
    const box = await rig.viewer.$eval('#ink', (el) => {
      const r = el.getBoundingClientRect();
      return { left: r.left, top: r.top, width: r.width, height: r.height };
    });
    return [box.left + ((x + 0.2) / WIDTH) * box.width, box.top + ((y + 0.2) / HEIGHT) * box.height];
  };

  test('the supporter sees the Wayland client\'s pixels through mutter\'s screen cast', { skip, timeout: 150000 }, async () => {
    assert.match(rig.agent.output(), /플랫폼 wayland/);
    assert.match(rig.agent.output(), /GNOME\(mutter\)/);
    await rig.goLive();
    const win = agentWindow();
    const margin = 64;
    const skipRect = { x: win.x - margin, y: win.y - margin, w: win.w + 2 * margin, h: win.h + 2 * margin };
    let last = null;
    await waitFor(async () => {
      const canvas = await readCanvas(rig.viewer);
      if (canvas.width !== WIDTH || canvas.height !== HEIGHT) return false;
      last = comparePixels(expected(canvas, skipRect), canvas.data);
      return last.mean < 3 && last.badShare < 0.005;
    }, { timeout: 30000, interval: 250, what: 'the canvas to show the client' }).catch((error) => {
      throw new Error(`${error.message}; last difference ${JSON.stringify(last)}; agent window ${JSON.stringify(win)}\n${rig.agent.output().slice(-3000)}`);
    });
    await rig.viewer.screenshot({ path: path.join(artifactsDir, 'e2e-wayland-viewer-live.png') });
    await rig.main.screenshot({ path: path.join(artifactsDir, 'e2e-wayland-agent-live.png') });
  });

  test('a click lands on the exact pixel of the Wayland client and typed text arrives', { skip, timeout: 60000 }, async () => {
    const from = rig.clientLines.lines.length;
    const [cx, cy] = await toCanvas(1000, 300);
    await rig.viewer.mouse.click(cx, cy);
    await rig.clientLines.wait((l) => l === 'button 272 pressed', { from, what: 'the press' });
    await rig.clientLines.wait((l) => l === 'button 272 released', { from, what: 'the release' });
    // Where the pointer was when the button went down.
    const seen = rig.clientLines.lines.slice(from);
    const moved = seen.slice(0, seen.indexOf('button 272 pressed')).filter((l) => /^(motion|pointer enter) /.test(l)).at(-1);
    const [, px, py] = /(-?[\d.]+) (-?[\d.]+)$/.exec(moved ?? '- -').map(Number);
    assert.ok(px === 1000 && py === 300, `${moved}; the client logged: ${seen.join(' | ')}`);
    // The click gave the client the keyboard's focus (if it had not had it).
    await waitFor(() => rig.clientLines.lines.filter((l) => /^keyboard (enter|leave)$/.test(l)).at(-1) === 'keyboard enter', {
      what: 'the keyboard focus on the client',
    });

    const typedFrom = rig.clientLines.lines.length;
    await fill(rig.viewer, '#text-input', 'Az1!');
    await click(rig.viewer, '#text-send');
    const want = ['U+0041', 'U+007A', 'U+0031', 'U+0021'];
    await waitFor(() => {
      const got = rig.clientLines.lines.slice(typedFrom)
        .filter((l) => l.startsWith('key ') && l.includes(' pressed ') && !l.endsWith(' -'))
        .map((l) => l.slice(l.lastIndexOf(' ') + 1));
      return got.join(' ') === want.join(' ');
    }, { what: 'the typed text in the client' }).catch((error) => {
      throw new Error(`${error.message}; the client logged: ${rig.clientLines.lines.slice(typedFrom).join(' | ')}`);
    });
  });

  test('a stroke from the supporter shows over the shared monitor at its place, and clicks still pass through it', { skip, timeout: 60000 }, async () => {
    const PEN = [0xf4, 0x3f, 0x5e];
    const y = 150;
    await click(rig.viewer, 'button[data-mode="pen"]');
    const [x0, y0] = await toCanvas(600, y);
    const [x1] = await toCanvas(900, y);
    await rig.viewer.mouse.move(x0, y0);
    await rig.viewer.mouse.down();
    for (let i = 1; i <= 10; i += 1) await rig.viewer.mouse.move(x0 + ((x1 - x0) * i) / 10, y0);
    await rig.viewer.mouse.up();
    // The overlay is an X window on Xwayland over the monitor, so mutter's
    // screen cast brings the stroke back in the picture, where it was drawn.
    await waitFor(async () => {
      const canvas = await readCanvas(rig.viewer);
      const near = (x, yy) => {
        const at = (yy * WIDTH + x) * 4;
        return Math.abs(canvas.data[at] - PEN[0]) + Math.abs(canvas.data[at + 1] - PEN[1]) + Math.abs(canvas.data[at + 2] - PEN[2]) < 60;
      };
      return [650, 750, 850].every((x) => [-1, 0, 1].some((dy) => near(x, y + dy)));
    }, { timeout: 20000, interval: 250, what: 'the stroke in the customer\'s picture' });
    await rig.viewer.screenshot({ path: path.join(artifactsDir, 'e2e-wayland-viewer-stroke.png') });
    await click(rig.viewer, 'button[data-mode="control"]');
    const from = rig.clientLines.lines.length;
    const [cx, cy] = await toCanvas(750, y);
    await rig.viewer.mouse.click(cx, cy);
    await rig.clientLines.wait((l) => l === 'button 272 pressed', { from, what: 'the click through the overlay' });
  });

  test('즉시 종료 ends the share and leaves no mutter session behind', { skip, timeout: 60000 }, async () => {
    await (await rig.agentButton('즉시 종료')).click();
    await waitFor(async () => (await rig.viewerState()) === 'ended', { what: 'the viewer to end' });
    await sessionThreadsReach(rig.agent.pid, 0);
    const sessions = () => ['ScreenCast', 'RemoteDesktop'].some((service) => execFileSync('dbus-send', [
      `--bus=${rig.gnome.DBUS_SESSION_BUS_ADDRESS}`, '--print-reply', `--dest=org.gnome.Mutter.${service}`,
      `/org/gnome/Mutter/${service}`, 'org.freedesktop.DBus.Introspectable.Introspect',
    ], { encoding: 'utf8', timeout: 10000 }).includes('<node name="Session'));
    await waitFor(() => !sessions(), { what: 'mutter\'s sessions to end' });
    await rig.main.screenshot({ path: path.join(artifactsDir, 'e2e-wayland-agent-ended.png') });
  });
}
