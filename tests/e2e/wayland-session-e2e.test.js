// One support session end to end on GNOME's Wayland: headless mutter with
// PipeWire and Xwayland (the wayland suite's session, started by
// gnome_session as an unprivileged user), a Wayland client of our own that
// paints known colours and logs its input, the real agent choosing its
// Wayland backends (mutter's screen-cast and remote-desktop services), the
// development server and the supporter's viewer in headless Chromium.
//
// Needs: <build>/tests/wayland/{gnome_session,wl_test_client}, mutter,
// pipewire, wireplumber, dbus-send, xwininfo, and what the X11 session needs.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

import { click, fill, launchBrowser } from '../browser/support/browser.js';
import { artifactsDir, buildDir, repoRoot, startAgent, waitFor } from './support/agent.js';
import {
  comparePixels,
  devserverBinary,
  inTestNet,
  MDNS_OFF,
  readCanvas,
  sessionReaders,
  sessionThreadsReach,
  skipReason,
  watchPage,
} from './support/session-rig.js';

const gnomeSession = path.join(buildDir, 'tests/wayland/gnome_session');
const testClient = path.join(buildDir, 'tests/wayland/wl_test_client');
const WIDTH = 1280;
const HEIGHT = 720;
const BACKGROUND = [0x33, 0x66, 0xcc];
const PATCH = { x: 900, y: 480, w: 240, h: 140, rgb: [0xff, 0x88, 0x00] };

function onPath(name) {
  return (process.env.PATH ?? '/usr/bin:/bin').split(':').some((dir) => existsSync(path.join(dir, name)));
}

const skip = skipReason() || (!existsSync(gnomeSession) || !existsSync(testClient) ? 'the wayland suite\'s tools are not built' : false)
  || (!onPath('mutter') ? 'mutter is not installed' : false);

inTestNet('session end to end on GNOME Wayland (in a private network namespace)', import.meta.url, defineSession);

// A child whose stdout lines are kept and can be waited for.
function lined(child) {
  const lines = [];
  const waiters = new Set();
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    lines.push(line);
    for (const w of waiters) w();
  });
  return {
    lines,
    wait(match, { timeout = 20000, from = 0, what = 'a line' } = {}) {
      return new Promise((resolve, reject) => {
        const check = () => {
          const found = lines.slice(from).find(match);
          if (found === undefined) return false;
          waiters.delete(check);
          clearTimeout(timer);
          resolve(found);
          return true;
        };
        const timer = setTimeout(() => {
          waiters.delete(check);
          reject(new Error(`no ${what} within ${timeout} ms; last lines: ${lines.slice(-15).join(' | ')}`));
        }, timeout);
        waiters.add(check);
        check();
      });
    },
  };
}

function defineSession() {
  const rig = { width: WIDTH, height: HEIGHT };
  let serverOutput = '';
  const children = [];

  before(async () => {
    if (skip) return;
    mkdirSync(artifactsDir, { recursive: true });
    const session = spawn(gnomeSession, ['--xwayland', `${WIDTH}x${HEIGHT}`], { stdio: ['pipe', 'pipe', 'pipe'] });
    children.push(session);
    rig.session = session;
    let sessionErr = '';
    session.stderr.on('data', (d) => {
      sessionErr += String(d);
    });
    const sessionLines = lined(session);
    await sessionLines.wait((l) => l === 'ready', { timeout: 90000, what: 'the GNOME session' }).catch((error) => {
      throw new Error(`${error.message}\n${sessionErr}`);
    });
    rig.gnome = Object.fromEntries(sessionLines.lines.filter((l) => l.startsWith('env ')).map((l) => {
      const [name, ...value] = l.slice(4).split('=');
      return [name, value.join('=')];
    }));

    const client = spawn(testClient, [BACKGROUND.map((c) => c.toString(16).padStart(2, '0')).join('')], {
      env: { WAYLAND_DISPLAY: rig.gnome.WAYLAND_DISPLAY },
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    children.push(client);
    rig.client = client;
    rig.clientLines = lined(client);
    await rig.clientLines.wait((l) => l.startsWith('ready '), { what: 'the client\'s first paint' });
    client.stdin.write(`rect ${PATCH.x} ${PATCH.y} ${PATCH.w} ${PATCH.h} ${PATCH.rgb.map((c) => c.toString(16).padStart(2, '0')).join('')}\n`);
    await rig.clientLines.wait((l) => l.startsWith('painted 1'), { what: 'the patch painted' });

    const server = spawn(devserverBinary, ['--viewer-dir', path.join(repoRoot, 'tools/viewer'), '--signal-port', '43128'], { stdio: ['ignore', 'pipe', 'pipe'] });
    children.push(server);
    server.stdout.on('data', (d) => {
      serverOutput += String(d);
    });
    server.stderr.on('data', (d) => {
      serverOutput += String(d);
    });
    rig.viewerUrl = 'http://127.0.0.1:43128/';
    await waitFor(async () => (await fetch(rig.viewerUrl)).ok, { what: 'the development server' });

    rig.agent = await startAgent({
      display: rig.gnome.DISPLAY,
      env: {
        QTWEBENGINE_CHROMIUM_FLAGS: MDNS_OFF,
        XDG_SESSION_TYPE: 'wayland',
        WAYLAND_DISPLAY: rig.gnome.WAYLAND_DISPLAY,
        DBUS_SESSION_BUS_ADDRESS: rig.gnome.DBUS_SESSION_BUS_ADDRESS,
        PIPEWIRE_RUNTIME_DIR: rig.gnome.PIPEWIRE_RUNTIME_DIR,
        XAUTHORITY: rig.gnome.XAUTHORITY,
      },
    });
    rig.main = await rig.agent.page('index.html');
    rig.browser = await launchBrowser({ args: [MDNS_OFF] });
    const context = await rig.browser.createBrowserContext();
    rig.viewer = await context.newPage();
    await rig.viewer.setViewport({ width: 1400, height: 900 });
    watchPage(rig.viewer);
    await rig.viewer.goto(rig.viewerUrl);
    rig.serverOutput = () => serverOutput;
    Object.assign(rig, sessionReaders(rig));
  }, { timeout: 240000 });

  after(async () => {
    if (rig.agent && process.env.PALOMIR_E2E_VERBOSE) console.log(serverOutput, rig.agent.output());
    await rig.browser?.close().catch(() => {});
    await rig.agent?.stop().catch(() => {});
    for (const child of children.reverse()) {
      if (child.exitCode !== null || child.signalCode !== null) continue;
      const exited = new Promise((resolve) => child.once('exit', resolve));
      if (child === rig.session || child === rig.client) child.stdin.end();
      else child.kill('SIGTERM');
      await Promise.race([exited, new Promise((resolve) => setTimeout(resolve, 20000))]);
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    }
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
    await rig.requestJoin();
    await (await rig.agentButton('접속 승인')).click();
    await waitFor(async () => (await rig.viewerState()) === 'live', { timeout: 30000, what: 'the viewer to go live' });
    await waitFor(() => rig.viewer.$eval('#placeholder', (el) => el.hidden), { what: 'the picture' });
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
