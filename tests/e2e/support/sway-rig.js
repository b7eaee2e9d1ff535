// A live-session rig on a wlroots compositor: headless sway with Xwayland
// (the wayland suite's session, started by sway_session as an unprivileged
// user), the same Wayland client as the GNOME rig, the real agent choosing
// its wlroots backends with its windows on Xwayland, the development server
// and the supporter's viewer in headless Chromium.
import { existsSync, mkdirSync } from 'node:fs';
import { spawn } from 'node:child_process';
import path from 'node:path';

import { launchBrowser } from '../../browser/support/browser.js';
import { artifactsDir, buildDir, repoRoot, startAgent, waitFor } from './agent.js';
import { lined, waylandClientBinary } from './gnome-rig.js';
import { devserverBinary, MDNS_OFF, sessionReaders, skipReason, tapViewer, watchPage } from './session-rig.js';

export const swaySessionBinary = path.join(buildDir, 'tests/wayland/sway_session');

const hex = (rgb) => rgb.map((c) => c.toString(16).padStart(2, '0')).join('');

function onPath(name) {
  return (process.env.PATH ?? '/usr/bin:/bin').split(':').some((dir) => existsSync(path.join(dir, name)));
}

export function swaySkipReason() {
  return skipReason()
    || (!existsSync(swaySessionBinary) || !existsSync(waylandClientBinary) ? 'the wayland suite\'s tools are not built' : false)
    || (!onPath('sway') ? 'sway is not installed' : false)
    || (!onPath('Xwayland') ? 'Xwayland is not installed' : false);
}

/** Starts the whole rig on sway's one 1280x720 output. */
export async function startSwayRig({ background = [0x33, 0x66, 0xcc], signalPort = 43128, layout = 'us' } = {}) {
  const rig = { width: 1280, height: 720, background };
  const children = [];
  let serverOutput = '';
  async function stop() {
    await rig.browser?.close().catch(() => {});
    await rig.agent?.stop().catch(() => {});
    for (const child of [...children].reverse()) {
      if (child.exitCode !== null || child.signalCode !== null) continue;
      const exited = new Promise((resolve) => child.once('exit', resolve));
      if (child === rig.session || child === rig.client) child.stdin.end();
      else child.kill('SIGTERM');
      await Promise.race([exited, new Promise((resolve) => setTimeout(resolve, 20000))]);
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    }
  }
  try {
    mkdirSync(artifactsDir, { recursive: true });
    const session = spawn(swaySessionBinary, ['--layout', layout], { stdio: ['pipe', 'pipe', 'pipe'] });
    children.push(session);
    rig.session = session;
    let sessionErr = '';
    session.stderr.on('data', (d) => {
      sessionErr += String(d);
    });
    const sessionLines = lined(session);
    await sessionLines.wait((l) => l === 'ready', { timeout: 90000, what: 'the sway session' }).catch((error) => {
      throw new Error(`${error.message}\n${sessionErr}`);
    });
    rig.sway = Object.fromEntries(sessionLines.lines.filter((l) => l.startsWith('env ')).map((l) => {
      const [name, ...value] = l.slice(4).split('=');
      return [name, value.join('=')];
    }));
    rig.swayPid = Number(sessionLines.lines.find((l) => l.startsWith('sway ')).slice(5));
    rig.sessionLog = () => {
      session.stdin.write('log\n');
      return sessionErr;
    };

    const client = spawn(waylandClientBinary, [hex(background)], {
      env: { WAYLAND_DISPLAY: rig.sway.WAYLAND_DISPLAY },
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
      display: rig.sway.DISPLAY,
      env: {
        QTWEBENGINE_CHROMIUM_FLAGS: MDNS_OFF,
        XDG_SESSION_TYPE: 'wayland',
        XDG_CURRENT_DESKTOP: 'sway',
        WAYLAND_DISPLAY: rig.sway.WAYLAND_DISPLAY,
        DBUS_SESSION_BUS_ADDRESS: rig.sway.DBUS_SESSION_BUS_ADDRESS,
        XKB_DEFAULT_LAYOUT: rig.sway.XKB_DEFAULT_LAYOUT,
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
