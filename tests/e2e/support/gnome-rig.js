// A live-session rig on GNOME's Wayland: headless mutter with PipeWire and
// Xwayland (the wayland suite's session, started by gnome_session as an
// unprivileged user), a Wayland client of our own that paints known colours
// and logs its input, the real agent choosing its Wayland backends, the
// development server and the supporter's viewer in headless Chromium.
import { existsSync, mkdirSync } from 'node:fs';
import { spawn } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';

import { launchBrowser } from '../../browser/support/browser.js';
import { artifactsDir, buildDir, repoRoot, startAgent, waitFor } from './agent.js';
import { devserverBinary, MDNS_OFF, sessionReaders, skipReason, tapViewer, watchPage } from './session-rig.js';

export const gnomeSessionBinary = path.join(buildDir, 'tests/wayland/gnome_session');
export const waylandClientBinary = path.join(buildDir, 'tests/wayland/wl_test_client');

const hex = (rgb) => rgb.map((c) => c.toString(16).padStart(2, '0')).join('');

function onPath(name) {
  return (process.env.PATH ?? '/usr/bin:/bin').split(':').some((dir) => existsSync(path.join(dir, name)));
}

export function gnomeSkipReason() {
  return skipReason()
    || (!existsSync(gnomeSessionBinary) || !existsSync(waylandClientBinary) ? 'the wayland suite\'s tools are not built' : false)
    || (!onPath('mutter') ? 'mutter is not installed' : false);
}

/** A child whose stdout lines are kept and can be waited for. */
export function lined(child) {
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

/**
 * Starts the whole rig; `background` is the client's colour (RGB array).
 * rig.paint(x, y, w, h, rgb) has the client paint a rectangle and resolves
 * once it is committed.
 */
export async function startGnomeRig({ width = 1280, height = 720, background = [0x33, 0x66, 0xcc], signalPort = 43128 } = {}) {
  const rig = { width, height, background };
  const children = [];
  let serverOutput = '';
  async function stop() {
    await rig.browser?.close().catch(() => {});
    await rig.agent?.stop().catch(() => {});
    for (const child of [...children].reverse()) {
      if (child.exitCode !== null || child.signalCode !== null) continue;
      const exited = new Promise((resolve) => child.once('exit', resolve));
      // The session and the client end when their input ends: mutter first.
      if (child === rig.session || child === rig.client) child.stdin.end();
      else child.kill('SIGTERM');
      await Promise.race([exited, new Promise((resolve) => setTimeout(resolve, 20000))]);
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    }
  }
  try {
    mkdirSync(artifactsDir, { recursive: true });
    const session = spawn(gnomeSessionBinary, ['--xwayland', `${width}x${height}`], { stdio: ['pipe', 'pipe', 'pipe'] });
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
    rig.mutterPid = Number(sessionLines.lines.find((l) => l.startsWith('mutter ')).slice(7));

    const client = spawn(waylandClientBinary, [hex(background)], {
      env: { WAYLAND_DISPLAY: rig.gnome.WAYLAND_DISPLAY },
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    children.push(client);
    rig.client = client;
    rig.clientLines = lined(client);
    await rig.clientLines.wait((l) => l.startsWith('ready '), { what: 'the client\'s first paint' });
    let repaints = 0;
    rig.paint = async (x, y, w, h, rgb) => {
      repaints += 1;
      const from = rig.clientLines.lines.length;
      client.stdin.write(`rect ${x} ${y} ${w} ${h} ${hex(rgb)}\n`);
      await rig.clientLines.wait((l) => l === `painted ${repaints}`, { from, what: `repaint ${repaints}` });
    };

    const server = spawn(devserverBinary, ['--viewer-dir', path.join(repoRoot, 'tools/viewer'), '--signal-port', String(signalPort)], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    children.push(server);
    server.stdout.on('data', (d) => {
      serverOutput += String(d);
    });
    server.stderr.on('data', (d) => {
      serverOutput += String(d);
    });
    rig.viewerUrl = `http://127.0.0.1:${signalPort}/`;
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
    await rig.viewer.evaluateOnNewDocument(tapViewer);
    watchPage(rig.viewer);
    await rig.viewer.goto(rig.viewerUrl);
  } catch (error) {
    await stop();
    throw error;
  }
  Object.assign(rig, {
    stop,
    serverOutput: () => serverOutput,
    ...sessionReaders(rig),
    /** Approve on the agent and wait for the picture. */
    async approve() {
      await (await rig.agentButton('접속 승인')).click();
      await waitFor(async () => (await rig.viewerState()) === 'live', { timeout: 30000, what: 'the viewer to go live' });
      await waitFor(() => rig.viewer.$eval('#placeholder', (el) => el.hidden), { what: 'the picture' });
    },
    async goLive() {
      const code = await rig.requestJoin();
      await rig.approve();
      return code;
    },
  });
  return rig;
}
