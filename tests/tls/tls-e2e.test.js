// An agent built for real servers: signaling at wss://127.0.0.1:43443/ws and
// updates at https://127.0.0.1:43444 (build-tls, configured with those two
// build settings), against the dev server serving a certificate from a CA
// this test makes with openssl.
//
// The CA is trusted only inside the test's own HOME: an NSS database at
// $HOME/.pki/nssdb, where the agent's web engine and the viewer's Chromium
// look for certificates a user added. Nothing on the machine trusts it.
//
// Cases: a live session with the viewer (picture and a click) and the update
// check answered over https; and an agent facing a certificate it does not
// trust, which fails with the signaling failure text and sends nothing.
//
// Needs: build-tls/src/shell/agent and build-tls/tools/devserver/devserver
// (PALOMIR_BUILD_DIR=build-tls), openssl, certutil (libnss3-tools), Xvfb,
// chromium.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import tls from 'node:tls';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { buildDir, projectVersion, startAgent, startX, waitFor } from '../e2e/support/agent.js';
import { inTestNet, skipReason, startSessionRig } from '../e2e/support/session-rig.js';
import { makeTestCa } from '../tools/test-ca.js';
import { newerVersion } from '../e2e/support/package.js';

const SIGNALING_URL = 'wss://127.0.0.1:43443/ws';
const UPDATE_BASE = 'https://127.0.0.1:43444';
const SOCKET_FAILED = `시그널링 연결 실패: ${SIGNALING_URL}`;

/** Why this file cannot run: a binary missing, or a build for other servers. */
function tlsSkipReason() {
  const missing = skipReason();
  if (missing) return missing;
  const cache = readFileSync(path.join(buildDir, 'CMakeCache.txt'), 'utf8');
  for (const [name, value] of [['PALOMIR_SIGNALING_URL', SIGNALING_URL], ['PALOMIR_UPDATE_BASE_URL', UPDATE_BASE]]) {
    if (!cache.includes(`${name}:STRING=${value}\n`)) return `${buildDir} is not configured with ${name}=${value}`;
  }
  return false;
}
const skip = tlsSkipReason();

/** A HOME whose NSS database trusts `caFile` to name servers, and nothing else. */
function homeTrusting(parent, name, caFile) {
  const home = path.join(parent, name);
  const db = path.join(home, '.pki/nssdb');
  mkdirSync(db, { recursive: true });
  execFileSync('certutil', ['-N', '-d', `sql:${db}`, '--empty-password'], { timeout: 30000 });
  execFileSync('certutil', ['-A', '-d', `sql:${db}`, '-n', 'Palomir test CA', '-t', 'C,,', '-i', caFile], { timeout: 30000 });
  return home;
}

inTestNet('the agent over wss:// and https:// (in a private network namespace)', import.meta.url, () => {
  let dir;
  let ca;
  let home;
  let serverCert;

  before(() => {
    if (skip) return;
    dir = mkdtempSync(path.join(tmpdir(), 'palomir-tls-e2e-'));
    ca = makeTestCa(dir);
    serverCert = ca.issue('server', { names: ['IP:127.0.0.1'] });
    home = homeTrusting(dir, 'home', ca.cert);
  }, { timeout: 60000 });

  after(() => {
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  describe('a trusted certificate', () => {
    let rig;
    let newer;

    before(async () => {
      if (skip) return;
      newer = newerVersion(projectVersion());
      const update = path.join(dir, 'latest.json');
      writeFileSync(update, JSON.stringify({ latest: newer, minSupported: '0.0.1', linux: { setup: { url: `/downloads/palomir-agent_${newer}_amd64.deb` } } }));
      rig = await startSessionRig({
        signalPort: 43443,
        serverArgs: ['--cert', serverCert.cert, '--key', serverCert.key, '--update-port', '43444', '--update-file', update],
        agentEnv: { HOME: home },
        browserOptions: { env: { ...process.env, HOME: home } },
      });
    }, { timeout: 180000 });

    after(async () => {
      await rig?.stop();
    }, { timeout: 90000 });

    test('the update check is answered over https', { skip, timeout: 60000 }, async () => {
      const panel = await waitFor(() => rig.main.$('#update-panel'), { timeout: 30000, what: 'the update panel' });
      assert.match(await panel.$eval('p', (el) => el.textContent), new RegExp(`새 버전 ${newer.replaceAll('.', '\\.')}이 나왔습니다`));
    });

    test('a session goes live over wss: picture, and a click reaches the shared screen', { skip, timeout: 180000 }, async () => {
      assert.match(rig.viewerUrl, /^https:/);
      await rig.goLive();
      assert.equal(await rig.viewer.evaluate(() => window.__sockets[0].url), SIGNALING_URL);
      const box = await rig.viewer.$eval('#screen', (el) => {
        const r = el.getBoundingClientRect();
        return { left: r.left, top: r.top, width: r.width, height: r.height };
      });
      const cx = rig.xev.x + rig.xev.w / 2;
      const cy = rig.xev.y + rig.xev.h / 2;
      await rig.viewer.mouse.click(box.left + (cx / rig.width) * box.width, box.top + (cy / rig.height) * box.height);
      await waitFor(() => /ButtonPress event/.test(rig.xevOutput()) && /ButtonRelease event/.test(rig.xevOutput()), { what: 'the click in xev' });
    });
  });

  describe('a certificate the agent does not trust', () => {
    let x;
    let agent;
    // TLS servers on both of the agent's ports that record every failed
    // handshake and every byte a client gets through: the server's side of
    // "sends nothing".
    const seen = { refused: [], connections: 0, bytes: 0 };
    const servers = [];

    before(async () => {
      if (skip) return;
      // Same names, another CA: only the trust is missing.
      const stranger = makeTestCa(dir, 'stranger').issue('stranger-server', { names: ['IP:127.0.0.1'] });
      for (const port of [43443, 43444]) {
        const server = tls.createServer({ cert: readFileSync(stranger.cert), key: readFileSync(stranger.key) }, (socket) => {
          seen.connections += 1;
          socket.on('data', (d) => (seen.bytes += d.length));
          socket.on('error', () => {});
        });
        server.on('tlsClientError', (error) => seen.refused.push({ port, error: error.code ?? error.message }));
        await new Promise((resolve, reject) => server.listen(port, '127.0.0.1', resolve).once('error', reject));
        servers.push(server);
      }
      x = await startX({ width: 1024, height: 768 });
      agent = await startAgent({ display: x.display, env: { HOME: home } });
    }, { timeout: 180000 });

    after(async () => {
      await agent?.stop();
      await x?.stop();
      for (const server of servers) await new Promise((resolve) => server.close(resolve));
    }, { timeout: 90000 });

    test('fails with the signaling failure text and sends nothing', { skip, timeout: 120000 }, async () => {
      const main = await agent.page('index.html');
      const start = await waitFor(async () => {
        for (const button of await main.$$('#actions button')) {
          if ((await button.evaluate((el) => el.textContent)) === '지원 받기') return button;
        }
        return null;
      }, { what: 'the start button' });
      await start.click();
      await waitFor(async () => (await main.$eval('#status', (el) => el.textContent)) === SOCKET_FAILED, {
        timeout: 30000,
        what: SOCKET_FAILED,
      });
      assert.equal(await main.$eval('#code', (el) => el.textContent), '--------');
      await waitFor(() => seen.refused.some((r) => r.port === 43443), { what: 'the refused handshake on the signaling port' });
      // Signaling and the update check both ended in the handshake: not one
      // byte of a request or a WebSocket message crossed it.
      assert.deepEqual({ connections: seen.connections, bytes: seen.bytes }, { connections: 0, bytes: 0 }, JSON.stringify(seen.refused));
      assert.equal(await main.$('#update-panel'), null, 'no update notice from an untrusted server');
    });
  });
});
