// The update path end to end: the development server offers the agent's
// Debian package from its downloads folder; the real agent (built-in update
// address 127.0.0.1:43127, free inside a private network namespace) shows the
// notice, and its download button hands the package's address to the system's
// default handler for web addresses, here a recorder registered through
// private XDG directories. The recorded address must serve the package of the
// offered version. Two answers: a newer version on offer, and a minimum
// supported version above the agent's (start refused).
//
// Needs: <build>/src/shell/agent, <build>/tools/devserver/devserver, the
// package from `ninja deb`, dpkg-deb, Xvfb, ImageMagick's import.
// Screenshots: test-artifacts/update-offered.png, update-blocked.png.
import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { projectVersion, saveScreen, startAgent, startX, waitFor } from './support/agent.js';
import { builtPackage, debField, newerVersion, packageFileName, PACKAGE, repackAs } from './support/package.js';
import { startUpdateServer } from './support/update-server.js';
import { inTestNet, skipReason } from './support/session-rig.js';

const UPDATE_BASE = 'http://127.0.0.1:43127';
const BLOCKED_STATUS = '업데이트가 필요합니다. 새 버전을 설치한 뒤 다시 실행해 주세요.';
const SLOW = { timeout: 30000 };

const skip = skipReason();

const CASES = [
  {
    name: 'a newer version on offer',
    shot: 'update-offered.png',
    blocked: false,
    // The dev server picks the newest package of the folder by itself.
    serverArgs: (downloads) => ['--downloads', downloads],
  },
  {
    name: 'a minimum supported version above the agent\'s',
    shot: 'update-blocked.png',
    blocked: true,
    serverArgs: (downloads, newer) => {
      const file = path.join(downloads, 'latest.json');
      writeFileSync(file, JSON.stringify({ latest: newer, minSupported: newer, linux: { setup: { url: `/downloads/${packageFileName(newer)}` } } }));
      return ['--update-file', file];
    },
  },
];

inTestNet('the update path end to end (in a private network namespace)', import.meta.url, () => {
  let dir;
  let downloads;
  let current;
  let newer;
  let offered;

  before(() => {
    if (skip) return;
    assert.ok(existsSync(builtPackage()), `${builtPackage()} was not built (ninja deb)`);
    current = projectVersion();
    newer = newerVersion(current);
    dir = mkdtempSync(path.join(tmpdir(), 'palomir-update-e2e-'));
    downloads = path.join(dir, 'downloads');
    mkdirSync(downloads);
    // The running version's own package beside the newer one: the newer must win.
    copyFileSync(builtPackage(), path.join(downloads, packageFileName(current)));
    offered = repackAs(builtPackage(), newer, downloads);
  }, { timeout: 180000 });

  after(() => {
    if (dir) rmSync(dir, { recursive: true, force: true });
  }, { timeout: 90000 });

  for (const c of CASES) {
    describe(c.name, () => {
      let server;
      let x;
      let agent;
      let opened;

      before(async () => {
        if (skip) return;
        server = await startUpdateServer(c.serverArgs(downloads, newer));
        opened = recordingOpener(mkdtempSync(path.join(dir, 'xdg-')));
        x = await startX({ width: 1024, height: 768 });
        agent = await startAgent({ display: x.display, env: opened.env });
      }, { timeout: 180000 });

      after(async () => {
        await agent?.stop();
        await x?.stop();
        await server?.stop();
      }, { timeout: 90000 });

      test('shows the notice, and the download button opens the offered package', { skip, timeout: 180000 }, async () => {
        const main = await agent.page('index.html');
        const panel = await waitFor(() => main.$('#update-panel'), { ...SLOW, what: 'the update panel' });
        assert.equal(await panel.$eval('.label', (el) => el.textContent), '업데이트');
        assert.equal(await panel.evaluate((el) => el.classList.contains('blocked')), c.blocked, 'the blocked look');
        const head = `새 버전 ${newer}이 나왔습니다. 현재 버전은 ${current}입니다.`;
        assert.equal(
          await panel.$eval('p', (el) => el.textContent),
          c.blocked ? `${head} 이 버전으로는 지원을 시작할 수 없습니다. 설치한 뒤 프로그램을 다시 실행해 주세요.` : `${head} 설치를 권장합니다.`,
        );
        assert.equal(
          await main.$eval('#status', (el) => el.textContent),
          c.blocked ? BLOCKED_STATUS : '지원 받기를 누르면 접속 코드가 발급됩니다.',
        );
        const start = await buttonByText(main, '#actions', '지원 받기');
        assert.equal(await start.evaluate((el) => el.disabled), c.blocked, '지원 받기 disabled only when blocked');
        saveScreen(x.display, c.shot);

        await (await buttonByText(main, '#update-panel', '새 버전 내려받기')).click();
        const args = await waitFor(() => opened.args(), { ...SLOW, what: 'the opener to run the web handler' });
        const url = `${UPDATE_BASE}/downloads/${packageFileName(newer)}`;
        assert.deepEqual(args, ['--from-agent', url]);

        // The address leads to the package of the offered version.
        const response = await fetch(url);
        assert.equal(response.status, 200);
        assert.equal(response.headers.get('content-type'), 'application/vnd.debian.binary-package');
        const body = Buffer.from(await response.arrayBuffer());
        assert.ok(body.equals(readFileSync(offered)), 'the served bytes are the package file');
        const fetched = path.join(dir, `fetched-${c.blocked ? 'blocked' : 'offered'}.deb`);
        writeFileSync(fetched, body);
        assert.equal(debField(fetched, 'Package'), PACKAGE);
        assert.equal(debField(fetched, 'Version'), newer);
      });
    });
  }
});

/** The first button under `scope` whose text is `text`. */
async function buttonByText(page, scope, text) {
  return waitFor(async () => {
    for (const button of await page.$$(`${scope} button`)) {
      if ((await button.evaluate((el) => el.textContent)) === text) return button;
    }
    return null;
  }, { what: `the button ${text}` });
}

/**
 * Private XDG directories in which a recorder is the default handler for
 * http and https; args() is what it was started with, once it has run.
 */
function recordingOpener(xdg) {
  const recorder = path.join(xdg, 'record-url');
  const out = `${recorder}.args`;
  writeFileSync(recorder, '#!/bin/sh\nprintf \'%s\\n\' "$@" > "$0.args.tmp" && mv "$0.args.tmp" "$0.args"\n');
  chmodSync(recorder, 0o755);
  mkdirSync(path.join(xdg, 'data/applications'), { recursive: true });
  mkdirSync(path.join(xdg, 'config'), { recursive: true });
  writeFileSync(
    path.join(xdg, 'data/applications/palomir-test-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${recorder} --from-agent %u\n`,
  );
  writeFileSync(
    path.join(xdg, 'config/mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=palomir-test-browser.desktop\nx-scheme-handler/https=palomir-test-browser.desktop\n',
  );
  return {
    env: {
      HOME: xdg,
      XDG_CONFIG_HOME: path.join(xdg, 'config'),
      XDG_CONFIG_DIRS: path.join(xdg, 'sys'),
      XDG_DATA_HOME: path.join(xdg, 'data'),
      XDG_DATA_DIRS: path.join(xdg, 'sys'),
      XDG_CURRENT_DESKTOP: '',
      DESKTOP_SESSION: '',
    },
    args() {
      return existsSync(out) ? readFileSync(out, 'utf8').split('\n').slice(0, -1) : null;
    },
  };
}
