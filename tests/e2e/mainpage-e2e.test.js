// The main page's second half end to end: chat both ways with the chat toast,
// the supporter's pen and laser on the overlay over the shared screen, the
// overlay's end with the session, and a blocked update answer. The real agent
// on an Xvfb screen (pages over CDP), the real development server and the
// viewer in headless Chromium, inside a private network namespace
// (with-test-net); outside one, the file re-runs itself there.
//
// Needs: <build>/src/shell/agent, <build>/tools/devserver/devserver, Xvfb,
// /usr/bin/chromium, xsetroot, xmessage, xev, xdotool, xwininfo, xprop,
// ImageMagick's import. Screenshots go to test-artifacts/e2e9-*.png.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { click, fill } from '../browser/support/browser.js';
import { artifactsDir, grabScreen, projectVersion, saveScreen, startAgent, startX, waitFor, windowsByTitle, X_CLIENT_LIMIT_MS } from './support/agent.js';
import { newerVersion } from './support/package.js';
import { startUpdateServer } from './support/update-server.js';
import {
  readCanvas,
  ROOT_COLOR,
  startSessionRig,
  inTestNet,
  skipReason,
} from './support/session-rig.js';
import { openX } from './support/x11-wm.js';

const MAIN_TITLE = 'Palomir — 고객 에이전트';
const CHAT_TITLE = 'Palomir — 새 채팅';
const OVERLAY_TITLE = 'Palomir 표시';
const TOAST_TITLE = 'Palomir 채팅';

// Generous: the machine may be busy with other builds.
const SLOW = { timeout: 30000 };

const skip = skipReason();

inTestNet('main page end to end (in a private network namespace)', import.meta.url, () => {
  defineLiveSession();
  defineBlockedUpdate();
});

function xdotool(display, ...args) {
  return execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8', timeout: X_CLIENT_LIMIT_MS }).trim();
}

/** A mapped top-level window of the agent by title, or null. */
function mappedWindow(display, title) {
  const w = windowsByTitle(display).get(title);
  return w?.mapped ? w : null;
}

/** Channel values of pixel (x, y) of an RGBA screen grab `width` wide. */
function pixelAt(grab, width, x, y) {
  const i = (Math.round(y) * width + Math.round(x)) * 4;
  return [grab[i], grab[i + 1], grab[i + 2]];
}

function near(rgb, target, tolerance = 40) {
  return rgb.every((c, i) => Math.abs(c - target[i]) <= tolerance);
}

const hex = (color) => [1, 3, 5].map((i) => parseInt(color.slice(i, i + 2), 16));

function defineLiveSession() {
  describe('a live session: chat, toast and annotations', () => {
    let rig;
    let wm;
    let mainId;
    const display = () => rig.x.display;

    before(async () => {
      if (skip) return;
      rig = await startSessionRig();
      wm = await openX(rig.x.display);
      mainId = (await waitFor(() => mappedWindow(display(), MAIN_TITLE), { what: 'the main window' })).id;
      // Every text the toast page is sent, to tell later which lines raised it.
      await (await rig.agent.page('toast.html')).evaluate(async () => {
        const shell = await import('./shell.js');
        window.__toasts = [];
        await shell.listen('chat-toast', (text) => window.__toasts.push(text));
      });
    }, { timeout: 180000 });

    after(async () => {
      if (rig && process.env.PALOMIR_E2E_VERBOSE) console.log(rig.serverOutput(), rig.agent?.output());
      wm?.close();
      await rig?.stop();
    }, { timeout: 90000 });

    const mainState = () =>
      rig.main.evaluate(async () => {
        const { mainWindow } = await import('./shell.js');
        return { focused: await mainWindow.isFocused(), minimized: await mainWindow.isMinimized() };
      });
    const agentLines = () =>
      rig.main.$$eval('#chat-log .chat-row', (rows) =>
        rows.map((r) => ({ who: r.querySelector('.sender').textContent, text: r.querySelector('.bubble').textContent })),
      );
    const viewerLines = () =>
      rig.viewer.$$eval('#chat-log .chat-row', (rows) =>
        rows.map((r) => ({ who: r.querySelector('.chat-who').textContent, text: r.querySelector('.bubble').textContent })),
      );
    const viewerSays = async (text) => {
      await fill(rig.viewer, '#chat-input', text);
      await click(rig.viewer, '#chat-send');
    };
    const focusMain = async () => {
      xdotool(display(), 'windowfocus', '--sync', mainId);
      await waitFor(async () => (await mainState()).focused, { ...SLOW, what: 'the main window to have the focus' });
    };
    const toastText = async () => (await rig.agent.page('toast.html')).$eval('#text', (el) => el.textContent);
    const toastsSent = async () => (await rig.agent.page('toast.html')).evaluate(() => window.__toasts);

    test('in a live session both sides open the chat; lines travel both ways, shown as text', { skip, timeout: 180000 }, async () => {
      await rig.goLive();
      await waitFor(() => rig.main.$('#chat-panel'), { ...SLOW, what: 'the chat panel on the agent' });
      await waitFor(() => rig.viewer.$eval('#chat-input', (el) => !el.disabled), { ...SLOW, what: 'the viewer\'s chat' });
      await focusMain();

      // The customer types and presses Enter.
      const mine = '<b>안녕하세요</b> & 화면이 안 보여요';
      await rig.main.click('#chat-input');
      await rig.main.type('#chat-input', mine);
      assert.equal(await rig.main.$eval('#chat-send', (el) => el.disabled), false, '"전송" is enabled with text');
      await rig.main.keyboard.press('Enter');
      await waitFor(async () => (await viewerLines()).length === 1, { ...SLOW, what: 'the customer\'s line at the viewer' });
      assert.deepEqual(await viewerLines(), [{ who: '고객', text: mine }]);
      assert.equal(await rig.main.$eval('#chat-input', (el) => el.value), '');
      assert.equal(await rig.main.$eval('#chat-send', (el) => el.disabled), true, '"전송" is disabled while empty');

      // The supporter answers; the agent's window is in front, so no toast.
      const theirs = '잠시만요 <i>확인</i>해 볼게요';
      await viewerSays(theirs);
      await waitFor(async () => (await agentLines()).length === 2, { ...SLOW, what: 'the supporter\'s line on the agent' });
      assert.deepEqual(await agentLines(), [
        { who: '나', text: mine },
        { who: '지원자', text: theirs },
      ]);
      assert.equal(await rig.main.$$eval('#chat-log b, #chat-log i', (els) => els.length), 0, 'no markup from chat text');
      // (That no toast was sent for this line is checked once later lines have raised one.)
      assert.equal(mappedWindow(display(), TOAST_TITLE), null, 'no toast while the main window is in front');
      assert.ok(mappedWindow(display(), MAIN_TITLE), 'the main title unchanged');
      await rig.main.screenshot({ path: path.join(artifactsDir, 'e2e9-agent-chat.png') });
      await rig.viewer.screenshot({ path: path.join(artifactsDir, 'e2e9-viewer-chat.png') });
    });

    test('a line arriving while the main window is minimized raises the toast; focusing the window hides it', { skip, timeout: 120000 }, async () => {
      await wm.iconify(Number(mainId));
      await waitFor(async () => (await mainState()).minimized, { ...SLOW, what: 'the main window minimized' });

      const line = '설정 창을 열어 주시겠어요?';
      await viewerSays(line);
      const toast = await waitFor(() => mappedWindow(display(), TOAST_TITLE), { ...SLOW, what: 'the chat toast' });
      // In the corner of the screen: 16 points from the right, 48 above the bottom.
      assert.deepEqual([toast.x, toast.y, toast.width, toast.height], [rig.width - 376, rig.height - 176, 360, 128]);
      assert.equal(await toastText(), line);
      const titled = await waitFor(() => windowsByTitle(display()).get(CHAT_TITLE), { ...SLOW, what: 'the "new chat" title' });
      assert.equal(titled.id, mainId);
      assert.match(execFileSync('xprop', ['-display', display(), '-id', mainId, '_NET_WM_STATE'], { encoding: 'utf8', timeout: X_CLIENT_LIMIT_MS }), /DEMANDS_ATTENTION/);
      assert.deepEqual((await agentLines()).at(-1), { who: '지원자', text: line });
      saveScreen(display(), 'e2e9-toast.png');

      await wm.restore(Number(mainId));
      await waitFor(async () => !(await mainState()).minimized, { ...SLOW, what: 'the main window restored' });
      assert.ok(mappedWindow(display(), TOAST_TITLE), 'restoring alone does not hide the toast');
      await focusMain();
      await waitFor(() => mappedWindow(display(), TOAST_TITLE) === null, { ...SLOW, what: 'the toast hidden on focus' });
      await waitFor(() => mappedWindow(display(), MAIN_TITLE), { ...SLOW, what: 'the main title back' });
    });

    test('a line arriving while another window has the focus raises the toast; a click on it brings the main window back', { skip, timeout: 120000 }, async () => {
      xdotool(display(), 'windowfocus', '--sync', rig.xevWindow);
      await waitFor(async () => !(await mainState()).focused, { ...SLOW, what: 'the main window to lose the focus' });

      const line = '두 번째 알림입니다';
      await viewerSays(line);
      const toast = await waitFor(() => mappedWindow(display(), TOAST_TITLE), { ...SLOW, what: 'the chat toast' });
      await waitFor(async () => (await toastText()) === line, { ...SLOW, what: 'the new line on the toast' });

      xdotool(display(), 'mousemove', '--sync', String(toast.x + 180), String(toast.y + 64), 'click', '1');
      await waitFor(() => mappedWindow(display(), TOAST_TITLE) === null, { ...SLOW, what: 'the toast hidden by its click' });
      await waitFor(async () => (await mainState()).focused, { ...SLOW, what: 'the main window focused again' });
      assert.ok(mappedWindow(display(), MAIN_TITLE), 'the main title back');
      assert.deepEqual((await agentLines()).map((l) => l.text).slice(-2), ['설정 창을 열어 주시겠어요?', line]);
      // The line that arrived while the main window was in front raised nothing.
      assert.deepEqual(await toastsSent(), ['설정 창을 열어 주시겠어요?', line]);
    });

    const STROKE = { color: '#22c55e', from: [0.15, 0.55], to: [0.5, 0.55] };
    const LASER = { color: '#38bdf8', at: [0.75, 0.3] };
    let reference = null; // the X screen before anything was drawn
    let drawn = null; // the X screen with the stroke and the laser

    test('a pen stroke and the laser from the viewer appear on the overlay over the shared screen', { skip, timeout: 120000 }, async () => {
      const v = rig.viewer;
      const box = await v.$eval('#ink', (el) => {
        const r = el.getBoundingClientRect();
        return { left: r.left, top: r.top, width: r.width, height: r.height };
      });
      const at = ([fx, fy]) => [box.left + fx * box.width, box.top + fy * box.height];
      reference = grabScreen(display());

      await click(v, 'button[data-mode="pen"]');
      await click(v, `#colors button[aria-label="색 ${STROKE.color}"]`);
      await click(v, '#widths button[aria-label="굵기 8"]');
      await v.mouse.move(...at(STROKE.from));
      await v.mouse.down();
      await v.mouse.move(...at(STROKE.to), { steps: 25 });
      await v.mouse.up();

      await click(v, 'button[data-mode="laser"]');
      await click(v, `#colors button[aria-label="색 ${LASER.color}"]`);
      await v.mouse.move(...at([LASER.at[0] - 0.02, LASER.at[1]]));
      await v.mouse.move(...at(LASER.at), { steps: 5 });

      const overlay = await waitFor(() => mappedWindow(display(), OVERLAY_TITLE), { ...SLOW, what: 'the overlay window' });
      assert.deepEqual([overlay.x, overlay.y, overlay.width, overlay.height], [0, 0, rig.width, rig.height], 'over the shared screen');

      const { width, height } = rig;
      const green = hex(STROKE.color);
      const strokeXs = [0.18, 0.25, 0.33, 0.4, 0.47].map((f) => f * width);
      const strokeY = STROKE.from[1] * height;
      // The line is about 6 pixels wide (8 at 1080 lines); look a pixel either side of its middle.
      const onStroke = (grab, x) => [-1, 0, 1].some((dy) => near(pixelAt(grab, width, x, strokeY + dy), green));
      let grab;
      await waitFor(() => {
        grab = grabScreen(display());
        return strokeXs.every((x) => onStroke(grab, x)) && near(pixelAt(grab, width, LASER.at[0] * width, LASER.at[1] * height), hex(LASER.color));
      }, { ...SLOW, interval: 500, what: 'the stroke and the laser on the X screen' }).catch((error) => {
        saveScreen(display(), 'e2e9-overlay-failed.png');
        throw error;
      });
      drawn = grab;
      saveScreen(display(), 'e2e9-overlay.png');
      // Only where it was drawn: beyond the stroke's ends and away from its line.
      for (const [x, y] of [[0.1 * width, strokeY], [0.6 * width, strokeY], [0.3 * width, strokeY - 20], [0.3 * width, strokeY + 20]]) {
        assert.ok(!near(pixelAt(grab, width, x, y), green), `no stroke colour at ${x},${y}: ${pixelAt(grab, width, x, y)}`);
      }
      await v.screenshot({ path: path.join(artifactsDir, 'e2e9-viewer-annotations.png') });
    });

    // Away from the drawing, the customer's screen must still be seen through
    // the overlay; this X server runs no compositing manager, so the overlay
    // is cut down to what is drawn.
    test('around the drawing the screen beneath stays visible through the overlay', { skip }, () => {
      assert.ok(reference && drawn, 'the drawing test ran');
      const { width, height } = rig;
      const far = (x, y) =>
        Math.hypot(x - LASER.at[0] * width, y - LASER.at[1] * height) > 60 &&
        (Math.abs(y - STROKE.from[1] * height) > 30 || x < STROKE.from[0] * width - 30 || x > STROKE.to[0] * width + 30);
      const changed = [];
      let looked = 0;
      for (let y = 10; y < height; y += 40) {
        for (let x = 10; x < width; x += 40) {
          if (!far(x, y)) continue;
          const was = pixelAt(reference, width, x, y);
          // Only the plain background: the agent's own window changes meanwhile.
          if (!near(was, ROOT_COLOR, 2)) continue;
          looked += 1;
          if (!near(pixelAt(drawn, width, x, y), was, 8)) changed.push([x, y, pixelAt(drawn, width, x, y)]);
        }
      }
      assert.ok(looked > 100, `background points looked at: ${looked}`);
      assert.equal(changed.length, 0, `${changed.length} of ${looked} background points hidden, e.g. ${JSON.stringify(changed[0])}`);
    });

    // The overlay window is excluded from screen captures, so the supporter
    // sees the customer's screen without their own ink doubled in it.
    test('the supporter\'s picture does not contain the overlay', {
      skip,
      todo: 'the X11 capture reads the root window, overlay included',
    }, async () => {
      const canvas = await readCanvas(rig.viewer);
      assert.equal(canvas.width, rig.width);
      const y = STROKE.from[1] * rig.height;
      const inked = [0.25, 0.33, 0.4].filter((f) => near(pixelAt(canvas.data, canvas.width, f * rig.width, y), hex(STROKE.color), 60));
      assert.equal(inked.length, 0, `stroke colour in the streamed picture at ${inked.join(', ')} of the width`);
    });

    test('즉시 종료 hides and clears the overlay and ends the viewer\'s session', { skip, timeout: 120000 }, async () => {
      const overlayPage = await rig.agent.page('overlay.html');
      const inked = () =>
        overlayPage.$eval('#board', (canvas) => {
          const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
          let count = 0;
          for (let i = 3; i < data.length; i += 4) if (data[i] !== 0) count += 1;
          return count;
        });
      assert.ok((await inked()) > 0, 'the overlay page has drawn something');

      await (await rig.agentButton('즉시 종료')).click();
      await waitFor(async () => (await rig.viewerState()) === 'ended', { ...SLOW, what: 'the viewer to end' });
      await waitFor(() => mappedWindow(display(), OVERLAY_TITLE) === null && windowsByTitle(display()).has(OVERLAY_TITLE), {
        ...SLOW,
        what: 'the overlay hidden',
      });
      await waitFor(async () => (await inked()) === 0, { ...SLOW, what: 'the overlay canvas cleared' });
      assert.equal(mappedWindow(display(), TOAST_TITLE), null);
      assert.equal(await rig.agentText('#status'), '지원을 종료했습니다.');

      const { width, height } = rig;
      const grab = grabScreen(display());
      const strokeY = STROKE.from[1] * height;
      for (const f of [0.18, 0.25, 0.33, 0.4, 0.47]) {
        for (const dy of [-1, 0, 1]) {
          assert.ok(!near(pixelAt(grab, width, f * width, strokeY + dy), hex(STROKE.color)), `stroke gone at ${f}`);
        }
      }
      assert.ok(!near(pixelAt(grab, width, LASER.at[0] * width, LASER.at[1] * height), hex(LASER.color)), 'laser gone');
      saveScreen(display(), 'e2e9-ended.png');
    });
  });
}

function defineBlockedUpdate() {
  describe('a blocked update answer', () => {
    let x;
    let agent;
    let server;
    let dir;

    before(async () => {
      if (skip) return;
      dir = mkdtempSync(path.join(tmpdir(), 'palomir-e2e9-update-'));
      const file = path.join(dir, 'latest.json');
      const newer = newerVersion(projectVersion());
      writeFileSync(file, JSON.stringify({ latest: newer, minSupported: newer, linux: { setup: { url: `/downloads/palomir-agent_${newer}_amd64.deb` } } }));
      // The agent asks the update server at its built-in address (port 43127,
      // free inside this network namespace); the session above may still be
      // letting go of it, which startUpdateServer waits out.
      server = await startUpdateServer(['--update-file', file]);
      x = await startX({ width: 1024, height: 768 });
      agent = await startAgent({ display: x.display });
    }, { timeout: 180000 });

    after(async () => {
      await agent?.stop();
      await server?.stop();
      await x?.stop();
      if (dir) rmSync(dir, { recursive: true, force: true });
    }, { timeout: 90000 });

    test('disables 지원 받기 and says why', { skip, timeout: 120000 }, async () => {
      const main = await agent.page('index.html');
      const panel = await waitFor(() => main.$('#update-panel'), { ...SLOW, what: 'the update panel' });
      assert.equal(await panel.$eval('.label', (el) => el.textContent), '업데이트');
      assert.equal(await panel.evaluate((el) => el.classList.contains('blocked')), true, 'the blocked look');
      assert.equal(
        await panel.$eval('p', (el) => el.textContent),
        `새 버전 ${newerVersion(projectVersion())}이 나왔습니다. 현재 버전은 ${projectVersion()}입니다. 이 버전으로는 지원을 시작할 수 없습니다. 설치한 뒤 프로그램을 다시 실행해 주세요.`,
      );
      assert.equal(await main.$eval('#status', (el) => el.textContent), '업데이트가 필요합니다. 새 버전을 설치한 뒤 다시 실행해 주세요.');
      const start = await waitFor(async () => {
        for (const button of await main.$$('#actions button')) {
          if ((await button.evaluate((el) => el.textContent)) === '지원 받기') return button;
        }
        return null;
      }, { what: 'the start button' });
      assert.equal(await start.evaluate((el) => el.disabled), true, '지원 받기 is disabled');

      // Pressing it anyway starts nothing.
      await start.click().catch(() => {});
      // A bridge round trip after the click: anything the click had asked of
      // the shell has been answered by then.
      await main.evaluate(async () => (await import('./shell.js')).getVersion());
      assert.equal(await main.$eval('#code', (el) => el.textContent), '--------');
      assert.equal(await main.$eval('#status', (el) => el.textContent), '업데이트가 필요합니다. 새 버전을 설치한 뒤 다시 실행해 주세요.');
      saveScreen(x.display, 'e2e9-update-blocked.png');
    });
  });
}
