// The server over TLS: wss:// and https:// from a certificate of a CA made
// here, the names it answers for, SIGHUP reloading the pair without touching
// live sessions, what it refuses at start, and its config file.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import tls from 'node:tls';

import { connect, runDevserver, startDevserver } from './devserver-harness.js';
import { makeTestCa } from './test-ca.js';

/** One HTTPS request trusting only `ca`; resolves { status, headers, body }. */
function get(url, { ca, headers = {}, method = 'GET' } = {}) {
  return new Promise((resolve, reject) => {
    // The certificate is checked for the name localhost whatever Host says.
    const req = https.request(url, { ca, headers, method, agent: false, servername: 'localhost' }, (res) => {
      const chunks = [];
      res.on('data', (d) => chunks.push(d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString() }));
    });
    req.on('error', reject);
    req.end();
  });
}

/** The certificate a new TLS connection to `port` is served (not verified: the test compares it). */
function servedCertificate(port) {
  return new Promise((resolve, reject) => {
    const socket = tls.connect({ host: '127.0.0.1', port, rejectUnauthorized: false, servername: 'localhost' }, () => {
      const cert = socket.getPeerCertificate();
      socket.end();
      resolve(cert);
    });
    socket.on('error', reject);
  });
}

describe('devserver over TLS', () => {
  let dir;
  let ca;
  let first;
  let second;
  let otherCa;
  let server;
  let certFile;
  let keyFile;

  before(async () => {
    dir = mkdtempSync(path.join(os.tmpdir(), 'devserver-tls-'));
    ca = makeTestCa(dir);
    otherCa = makeTestCa(dir, 'other-ca');
    first = ca.issue('first');
    second = ca.issue('second');
    // The files the server is told about; a reload reads whatever they hold then.
    certFile = path.join(dir, 'server.pem');
    keyFile = path.join(dir, 'server.key');
    copyFileSync(first.cert, certFile);
    copyFileSync(first.key, keyFile);
    server = await startDevserver(['--cert', certFile, '--key', keyFile, '--server-name', 'Signal.Example']);
  }, { timeout: 60000 });

  after(async () => {
    await server?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  }, { timeout: 60000 });

  test('serves the viewer, the update API and the signaling socket over TLS only', async () => {
    assert.equal(server.secure, true);
    assert.match(server.stderr(), /listening on 127\.0\.0\.1: .*\(wss\/https\); certificate \/CN=first, valid until 20\d\d-/);
    const page = await get(`${server.url}/`, { ca: ca.pem });
    assert.equal(page.status, 200);
    assert.match(page.headers['content-security-policy'], new RegExp(`connect-src 'self' wss://127\\.0\\.0\\.1:${server.signalPort};`));
    const update = await get(`${server.updateUrl}/api/agent/latest?platform=linux`, { ca: ca.pem });
    assert.equal(update.status, 200);
    assert.equal(JSON.parse(update.body).latest, '0.4.3');

    const agent = await connect(server.wsUrl, { ca: ca.pem });
    agent.send({ type: 'hello', role: 'agent' });
    assert.equal((await agent.nextMsg()).type, 'created');
    agent.close();

    // A client that does not trust the CA gets nothing; plain HTTP on the TLS port gets no answer either.
    await assert.rejects(get(`${server.url}/`, { ca: otherCa.pem }), /self[- ]signed|unable to verify|certificate/i);
    await assert.rejects(connect(server.wsUrl, { ca: otherCa.pem }), /certificate/i);
    await assert.rejects(fetch(`http://127.0.0.1:${server.updatePort}/api/agent/latest?platform=linux`));
  });

  test('answers for loopback, the certificate\'s names and --server-name; other hosts and their pages are refused', async () => {
    const cases = [
      // [Host header, answered]
      [`127.0.0.1:${server.signalPort}`, true],
      [`localhost:${server.signalPort}`, true], // the certificate's DNS name
      ['signal.example', true], // --server-name, compared without case
      ['SIGNAL.EXAMPLE:443', true],
      ['attacker.example', false],
      ['example', false],
    ];
    for (const [host, answered] of cases) {
      const res = await get(`${server.url}/`, { ca: ca.pem, headers: { Host: host } });
      assert.equal(res.status, answered ? 200 : 421, host);
    }
    assert.match(server.stderr(), /refused 421 to 127\.0\.0\.1: this server does not answer for that host name/);
    // The viewer served from the server's own name may open the socket; a page elsewhere may not.
    const viewer = await connect(server.wsUrl, { ca: ca.pem, origin: 'https://signal.example' });
    viewer.close();
    await assert.rejects(connect(server.wsUrl, { ca: ca.pem, origin: 'https://attacker.example' }), /HTTP 403/);
    await assert.rejects(connect(server.wsUrl, { ca: ca.pem, origin: 'https://signal.example.attacker.example' }), /HTTP 403/);
  });

  test('SIGHUP serves a new pair to new connections, keeps live sessions, and keeps the old pair when the new one is broken', async () => {
    // A live session across the reload: agent and supporter joined.
    const agent = await connect(server.wsUrl, { ca: ca.pem });
    agent.send({ type: 'hello', role: 'agent' });
    const { code } = await agent.nextMsg();
    const supporter = await connect(server.wsUrl, { ca: ca.pem });
    supporter.send({ type: 'hello', role: 'viewer', code });
    assert.equal((await supporter.nextMsg()).type, 'joined');
    const request = await agent.nextMsg();
    assert.equal(request.type, 'join_request');

    assert.equal((await servedCertificate(server.signalPort)).subject.CN, 'first');
    copyFileSync(second.cert, certFile);
    copyFileSync(second.key, keyFile);
    let from = server.stderr().length;
    server.child.kill('SIGHUP');
    await server.waitForLog(/SIGHUP: certificate reloaded for new connections: \/CN=second/, { from });
    for (const port of [server.signalPort, server.updatePort]) {
      assert.equal((await servedCertificate(port)).subject.CN, 'second', `port ${port}`);
    }
    // The session goes on over the connections made before.
    agent.send({ type: 'approve', requestId: request.requestId });
    assert.deepEqual(await supporter.nextMsg(), { type: 'approve' });
    assert.equal((await agent.nextMsg()).type, 'peer_ready');
    agent.send({ type: 'signal', payload: { kind: 'offer', sdp: 'after the reload' } });
    assert.equal((await supporter.nextMsg()).payload.sdp, 'after the reload');

    // A key that is not the certificate's: refused, the working pair stays.
    copyFileSync(first.key, keyFile);
    from = server.stderr().length;
    server.child.kill('SIGHUP');
    await server.waitForLog(/SIGHUP: certificate not reloaded, the one in use stays: .*the key does not belong to the certificate/, { from });
    assert.equal((await servedCertificate(server.signalPort)).subject.CN, 'second');
    const fresh = await connect(server.wsUrl, { ca: ca.pem });
    fresh.send({ type: 'hello', role: 'agent' });
    assert.equal((await fresh.nextMsg()).type, 'created');
    fresh.close();
    supporter.send({ type: 'signal', payload: { kind: 'answer', sdp: 'after the refused reload' } });
    assert.equal((await agent.nextMsg()).payload.sdp, 'after the refused reload');
    agent.close();
    supporter.close();
  });
});

describe('devserver start-up refusals and the config file', () => {
  let dir;
  let ca;
  let good;
  before(() => {
    dir = mkdtempSync(path.join(os.tmpdir(), 'devserver-conf-'));
    ca = makeTestCa(dir);
    good = ca.issue('good');
  });
  after(() => rmSync(dir, { recursive: true, force: true }));

  test('refuses a pair it cannot serve, and plain ws/http on a public address', async () => {
    const expired = ca.issue('expired', { days: -1 });
    const other = ca.issue('other');
    const locked = path.join(dir, 'locked.key');
    const { execFileSync } = await import('node:child_process');
    execFileSync('openssl', ['pkey', '-in', good.key, '-aes256', '-passout', 'pass:secret', '-out', locked]);
    writeFileSync(path.join(dir, 'empty.pem'), '');
    const cases = [
      [['--cert', good.cert], /--cert and --key go together/],
      [['--cert', good.cert, '--key', other.key], /the key does not belong to the certificate/],
      [['--cert', expired.cert, '--key', expired.key], /the certificate has expired/],
      [['--cert', good.cert, '--key', locked], /no unencrypted PEM private key/],
      [['--cert', path.join(dir, 'empty.pem'), '--key', good.key], /holds no PEM certificate/],
      [['--cert', path.join(dir, 'missing.pem'), '--key', good.key], /cannot read .*missing\.pem/],
      // Access codes would cross the network in the clear.
      [['--listen', '0.0.0.0'], /plain ws\/http on 0\.0\.0\.0 would send access codes in the clear/],
      [['--listen', 'any'], /in the clear/],
      [['--listen', 'not-an-address'], /--listen takes/],
      [['--server-name', 'https://signal.example'], /--server-name takes a host name/],
      [['--no-such-option'], /no-such-option/],
    ];
    for (const [args, reason] of cases) {
      const { code, stderr } = await runDevserver(['--signal-port', '0', '--update-port', '0', ...args]);
      assert.equal(code, 1, args.join(' '));
      assert.match(stderr, /^devserver: /, args.join(' '));
      assert.match(stderr, reason, args.join(' '));
    }
  });

  test('reads its options from a config file whose keys are the long options; the command line wins', async () => {
    const conf = path.join(dir, 'server.conf');
    writeFileSync(conf, [
      '# a comment',
      '',
      `cert = ${good.cert}`,
      `key  =  ${good.key}`,
      'server-name = one.example',
      'server-name = two.example',
      'idle-timeout = -1',
    ].join('\n'));
    // The file's bad idle-timeout alone stops the server; the command line's wins over it.
    const refused = await runDevserver(['--config', conf, '--signal-port', '0', '--update-port', '0']);
    assert.equal(refused.code, 1);
    assert.match(refused.stderr, /--idle-timeout must be a positive number/);
    const server = await startDevserver(['--config', conf, '--idle-timeout', '5']);
    try {
      assert.equal(server.secure, true);
      assert.match(server.stderr(), /options read from .*server\.conf/);
      for (const host of ['one.example', 'two.example']) {
        assert.equal((await get(`${server.url}/`, { ca: ca.pem, headers: { Host: host } })).status, 200, host);
      }
    } finally {
      await server.stop();
    }
  });

  test('a config file it does not understand stops the server with the line at fault', async () => {
    const cases = [
      ['signal-port = 0\nsignal-prot = 1\n', /line 2: unknown key "signal-prot"/],
      ['rate-limit = 5\nrate-limit = 6\n', /line 2: "rate-limit" is given twice/],
      ['just words\n', /line 1: expected key = value/],
      ['allow-plain = yes\n', /line 1: "allow-plain" is true or false/],
      ['config = other.conf\n', /line 1: unknown key "config"/],
      ['cert =\n', /line 1: "cert" needs a value/],
    ];
    for (const [text, reason] of cases) {
      const conf = path.join(dir, 'bad.conf');
      writeFileSync(conf, text);
      const { code, stderr } = await runDevserver(['--config', conf, '--signal-port', '0', '--update-port', '0']);
      assert.equal(code, 1, text);
      assert.match(stderr, reason, text);
    }
    const { code, stderr } = await runDevserver(['--config', path.join(dir, 'nope.conf')]);
    assert.equal(code, 1);
    assert.match(stderr, /cannot read .*nope\.conf/);
  });
});
