// The dev server's HTTP side: the viewer's files, the update API, downloads,
// and the loopback-only checks.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { connect, runDevserver, startDevserver } from './devserver-harness.js';

// A raw request, so that Host and Origin can be anything.
function rawRequest(port, lines) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => socket.write(`${lines.join('\r\n')}\r\n\r\n`));
    let data = '';
    socket.on('data', (d) => (data += d));
    socket.on('end', () => resolve(data));
    socket.on('error', reject);
  });
}

describe('devserver http', () => {
  let server;
  let dir;
  before(async () => {
    dir = await mkdtemp(path.join(os.tmpdir(), 'devserver-'));
    await writeFile(
      path.join(dir, 'update.json'),
      JSON.stringify({
        latest: '0.5.0',
        minSupported: '0.4.0',
        setup: { url: '/downloads/PalomirAgent-0.5.0.dmg' },
        windows: { setup: { url: '/downloads/PalomirAgent-0.5.0-setup.exe' } },
      }),
    );
    await writeFile(path.join(dir, 'PalomirAgent-0.5.0.dmg'), Buffer.alloc(300 * 1024, 7));
    await writeFile(path.join(dir, 'secret.txt'), 'not for download');
    server = await startDevserver(['--update-file', path.join(dir, 'update.json')]);
  }, { timeout: 60000 });
  after(async () => {
    await server.stop();
    await rm(dir, { recursive: true, force: true });
  }, { timeout: 60000 });

  test('the viewer page is served at / with its content policy, and its modules as JavaScript', async () => {
    const page = await fetch(`${server.url}/`);
    assert.equal(page.status, 200);
    assert.match(page.headers.get('content-type'), /^text\/html/);
    const csp = page.headers.get('content-security-policy');
    assert.match(csp, /script-src 'self'/);
    assert.match(csp, new RegExp(`connect-src 'self' ws://127\\.0\\.0\\.1:${server.signalPort}`));
    const html = await page.text();
    assert.match(html, /<html lang="ko">/);
    assert.match(html, /src="main.js"/);
    for (const file of ['main.js', 'viewer.js', 'frame-painter.js', 'style.css', 'common/current.js', 'common/frame-message.js']) {
      const res = await fetch(`${server.url}/${file}`);
      assert.equal(res.status, 200, file);
      assert.match(res.headers.get('content-type'), file.endsWith('.css') ? /^text\/css/ : /^text\/javascript/);
    }
    for (const missing of ['/nope.js', '/../CMakeLists.txt', '/%2e%2e/x', '/.hidden', '/a/b.js', '/common/nope.js', '/common/..%2findex.html', '/common/.hidden', '/common/a/b.js', '/common%2fcurrent.js']) {
      assert.equal((await fetch(`${server.url}${missing}`)).status, 404, missing);
    }
    assert.equal((await fetch(`${server.url}/ws`)).status, 400, 'the socket path without an upgrade');
    assert.equal((await fetch(`${server.url}/`, { method: 'POST' })).status, 405);
  });

  test('the update API answers from the file, per platform, readable from any origin', async () => {
    const mac = await fetch(`${server.updateUrl}/api/agent/latest?platform=macos`, { headers: { Origin: 'palomir://app' } });
    assert.equal(mac.status, 200);
    assert.equal(mac.headers.get('access-control-allow-origin'), '*');
    assert.equal(mac.headers.get('cache-control'), 'no-store');
    assert.deepEqual(await mac.json(), { latest: '0.5.0', minSupported: '0.4.0', setup: { url: '/downloads/PalomirAgent-0.5.0.dmg' } });
    const win = await fetch(`${server.updateUrl}/api/agent/latest?platform=windows`);
    assert.equal((await win.json()).setup.url, '/downloads/PalomirAgent-0.5.0-setup.exe');
    // The file names no Linux package: a Linux agent is told there is none.
    const linux = await fetch(`${server.updateUrl}/api/agent/latest?platform=linux`);
    assert.equal(linux.status, 404);
    assert.equal(linux.headers.get('access-control-allow-origin'), '*');
    for (const query of ['', '?platform=LINUX', '?os=macos']) {
      const bad = await fetch(`${server.updateUrl}/api/agent/latest${query}`);
      assert.equal(bad.status, 400, query);
      assert.equal(bad.headers.get('access-control-allow-origin'), '*');
    }
    const preflight = await fetch(`${server.updateUrl}/api/agent/latest?platform=macos`, {
      method: 'OPTIONS',
      headers: { Origin: 'palomir://app', 'Access-Control-Request-Method': 'GET' },
    });
    assert.equal(preflight.status, 204);
    assert.equal(preflight.headers.get('access-control-allow-origin'), '*');
  });

  test('setup downloads come from the same port; nothing else of the folder leaks', async () => {
    const res = await fetch(`${server.updateUrl}/downloads/PalomirAgent-0.5.0.dmg`);
    assert.equal(res.status, 200);
    assert.match(res.headers.get('content-disposition'), /attachment; filename="PalomirAgent-0.5.0.dmg"/);
    const body = Buffer.from(await res.arrayBuffer());
    assert.equal(body.length, 300 * 1024);
    assert.ok(body.every((b) => b === 7));
    for (const p of ['/downloads/../update.json', '/downloads/%2e%2e%2fupdate.json', '/downloads/nope.dmg', '/update.json']) {
      assert.equal((await fetch(`${server.updateUrl}${p}`)).status, 404, p);
    }
  });

  test('requests naming another host are refused (DNS rebinding)', async () => {
    for (const port of [server.signalPort, server.updatePort]) {
      const refused = await rawRequest(port, ['GET / HTTP/1.1', 'Host: attacker.example']);
      assert.match(refused, /^HTTP\/1\.1 421 /);
      const ok = await rawRequest(port, ['GET /api/agent/latest?platform=macos HTTP/1.1', `Host: localhost:${port}`]);
      assert.match(ok, /^HTTP\/1\.1 (200|404) /);
    }
  });

  test('only native clients, the agent and loopback pages may open the signaling socket', async () => {
    const cases = [
      // [Origin header or undefined for none, admitted]
      [undefined, true],
      ['palomir://app', true],
      [server.url, true],
      [`http://localhost:${server.signalPort}`, true],
      ['https://127.0.0.1:8443', true],
      ['http://attacker.example', false],
      ['null', false], // sandboxed frames, data: and file: pages
      ['file://', false],
      ['chrome-extension://abcdefghijklmnopabcdefghijklmnop', false],
      ['palomir://app.attacker.example', false],
    ];
    for (const [origin, admitted] of cases) {
      const options = origin === undefined ? {} : { origin };
      if (!admitted) {
        await assert.rejects(connect(server.wsUrl, options), /HTTP 403/, origin);
        continue;
      }
      const client = await connect(server.wsUrl, options);
      client.send({ type: 'hello', role: 'agent' });
      assert.equal((await client.nextMsg()).type, 'created', origin);
      client.close();
    }
  });

  test('an oversized request head is refused', async () => {
    const answer = await rawRequest(server.signalPort, ['GET / HTTP/1.1', 'Host: 127.0.0.1', `X-Big: ${'a'.repeat(20000)}`]);
    assert.match(answer, /^HTTP\/1\.1 431 /);
  });
});

describe('devserver defaults and command line', () => {
  test('without a file the agent is up to date and the default setup link still downloads', async () => {
    const server = await startDevserver();
    try {
      for (const platform of ['macos', 'linux']) {
        const answer = await (await fetch(`${server.updateUrl}/api/agent/latest?platform=${platform}`)).json();
        assert.equal(answer.latest, '0.4.3', platform);
        assert.equal(answer.minSupported, '0.4.3', platform);
        const download = await fetch(`${server.updateUrl}${answer.setup.url}`);
        assert.equal(download.status, 200, platform);
        assert.ok((await download.arrayBuffer()).byteLength > 0, platform);
      }
    } finally {
      await server.stop();
    }
  });

  test('a downloads folder without a file offers its newest agent package', async () => {
    const dir = await mkdtemp(path.join(os.tmpdir(), 'devserver-'));
    try {
      const newest = Buffer.alloc(200 * 1024, 3);
      await writeFile(path.join(dir, 'palomir-agent_0.9.0_amd64.deb'), 'older');
      await writeFile(path.join(dir, 'palomir-agent_0.10.0_amd64.deb'), newest);
      await writeFile(path.join(dir, 'palomir-agent_latest_amd64.deb'), 'not a version');
      await writeFile(path.join(dir, 'notes.txt'), 'not a package');
      const server = await startDevserver(['--downloads', dir]);
      try {
        const linux = await (await fetch(`${server.updateUrl}/api/agent/latest?platform=linux`)).json();
        assert.deepEqual(linux, { latest: '0.10.0', setup: { url: '/downloads/palomir-agent_0.10.0_amd64.deb' } });
        // Other systems are not offered a Debian package.
        for (const platform of ['macos', 'windows']) {
          const answer = await (await fetch(`${server.updateUrl}/api/agent/latest?platform=${platform}`)).json();
          assert.doesNotMatch(answer.setup.url, /\.deb$/, platform);
        }
        const download = await fetch(`${server.updateUrl}/downloads/palomir-agent_0.10.0_amd64.deb`);
        assert.equal(download.status, 200);
        assert.equal(download.headers.get('content-type'), 'application/vnd.debian.binary-package');
        assert.ok(Buffer.from(await download.arrayBuffer()).equals(newest));
      } finally {
        await server.stop();
      }
      // A folder with no package of the agent is a mistake, not an offer of nothing.
      await rm(path.join(dir, 'palomir-agent_0.9.0_amd64.deb'));
      await rm(path.join(dir, 'palomir-agent_0.10.0_amd64.deb'));
      const { code, stderr } = await runDevserver(['--signal-port', '0', '--update-port', '0', '--downloads', dir]);
      assert.equal(code, 1);
      assert.match(stderr, /^devserver: no agent package/);
    } finally {
      await rm(dir, { recursive: true, force: true });
    }
  });

  test('bad command lines and update files stop the server with a reason', async () => {
    const dir = await mkdtemp(path.join(os.tmpdir(), 'devserver-'));
    try {
      await writeFile(path.join(dir, 'bad.json'), '{"latest": 5}');
      for (const args of [
        ['--update-file', path.join(dir, 'bad.json')],
        ['--update-file', path.join(dir, 'missing.json')],
        ['--ice-servers', '{"urls":"x"}'],
        ['--signal-port', '70000'],
        ['--idle-timeout', '-1'],
        ['--turn-secret', 'k'],
        ['--turn-url', 'turn:127.0.0.1:3478'],
        ['--turn-secret', '', '--turn-url', 'turn:127.0.0.1:3478'],
        ['--turn-secret', 'k', '--turn-url', 'turn:127.0.0.1:3478', '--turn-ttl', '0'],
      ]) {
        const { code, stderr } = await runDevserver(['--signal-port', '0', '--update-port', '0', ...args]);
        assert.equal(code, 1, args.join(' '));
        assert.match(stderr, /^devserver: /, args.join(' '));
      }
    } finally {
      await rm(dir, { recursive: true, force: true });
    }
  });

  test('a port already in use is reported', async () => {
    const first = await startDevserver();
    try {
      const { code, stderr } = await runDevserver(['--signal-port', String(first.signalPort), '--update-port', '0']);
      assert.equal(code, 1);
      assert.match(stderr, /cannot listen on 127\.0\.0\.1:/);
    } finally {
      await first.stop();
    }
  });
});
