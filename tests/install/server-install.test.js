// The server's Debian package installed for real: its contents and
// conffile, dpkg -i (apt-get -f install only for missing dependencies), its
// own system user, the systemd unit checked by systemd-analyze, the installed
// program started the way the unit starts it (as that user, with the
// installed config file, in a private network namespace so the configured
// ports are its own) and reloaded with SIGHUP, then purged with its config
// and its user gone.
//
// systemd is not PID 1 here (a container): the unit is verified, not run; on
// a machine where it is, the test also checks the service came up.
//
// Changes the machine (root) and puts it back however the test ends, as the
// agent's install test does (machine.js, restore-guard.mjs with the name).
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { closeSync, existsSync, lstatSync, mkdirSync, openSync, readFileSync, readlinkSync, realpathSync, statSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { artifactsDir, buildDir, projectVersion, sharedDir, waitFor } from '../e2e/support/agent.js';
import { debArchitecture, debField } from '../e2e/support/package.js';
import { aptGet, dpkg, installedPackages, packageState, readMarker, restoreFromMarker, writeMarker } from './machine.js';

const PACKAGE = 'palomir-server';
const USER = 'palomir-server';
const PROGRAM = '/usr/lib/palomir-server/devserver';
const UNIT = '/usr/lib/systemd/system/palomir-server.service';
const CONFIG = '/etc/palomir-server/server.conf';
const WITH_TEST_NET = path.join(sharedDir, 'tools/with-test-net');
const WANTS = '/etc/systemd/system/multi-user.target.wants/palomir-server.service';

const EXPECTED_FILES = new Map([
  ['/usr/bin/palomir-server', '../lib/palomir-server/devserver'],
  [PROGRAM, null],
  [UNIT, null],
  [CONFIG, null],
]);

const version = projectVersion();
const deb = path.join(buildDir, 'packages', `${PACKAGE}_${version}_${debArchitecture()}.deb`);
let listedFiles = [];
let addedPackages = [];
let server;

function startRestoreGuard() {
  mkdirSync(artifactsDir, { recursive: true });
  const log = openSync(path.join(artifactsDir, 'server-install-guard.log'), 'a');
  const guard = spawn(process.execPath, [fileURLToPath(new URL('./restore-guard.mjs', import.meta.url)), PACKAGE], {
    detached: true,
    stdio: ['pipe', 'ignore', log],
  });
  closeSync(log);
  guard.unref();
  guard.stdin.on('error', () => {});
  guard.stdin.unref();
}

const getent = (db, name) => spawnSync('getent', [db, name], { encoding: 'utf8' });

/** The unit's `key=` value. */
function unitValue(key) {
  return readFileSync(UNIT, 'utf8').match(new RegExp(`^${key}=(.*)$`, 'm'))?.[1];
}

before(() => {
  assert.ok(existsSync(deb), `${deb} was not built (ninja server_deb)`);
  const found = packageState(PACKAGE);
  if (found.status !== 'not-installed') {
    const marker = readMarker(PACKAGE);
    assert.ok(
      marker && marker.version === found.version,
      `${PACKAGE} ${found.version} is already installed (${found.status}) and not by this test; ` +
        `refusing to replace it. Remove it with "dpkg --purge ${PACKAGE}" to run the install test.`,
    );
    assert.equal(restoreFromMarker(PACKAGE), '', 'removing the earlier run\'s install');
  }
  assert.equal(getent('passwd', USER).status, 2, `a user ${USER} exists that this test did not make`);
  startRestoreGuard();
}, { timeout: 600000 });

after(async () => {
  if (server && server.exitCode === null && server.signalCode === null) {
    const gone = new Promise((resolve) => server.once('exit', resolve));
    process.kill(-server.pid, 'SIGTERM');
    await gone;
  }
  assert.equal(restoreFromMarker(PACKAGE), '', 'the machine is put back');
}, { timeout: 300000 });

test('the package holds the program, its unit and its config, and depends on what they need', () => {
  assert.equal(debField(deb, 'Package'), PACKAGE);
  assert.equal(debField(deb, 'Version'), version);
  const depends = debField(deb, 'Depends').split(/,\s*/);
  for (const name of ['libc6', 'libqt6core6', 'libqt6network6', 'libqt6websockets6', 'libssl3', 'adduser', 'init-system-helpers']) {
    assert.ok(depends.some((d) => d === name || d.startsWith(`${name} (`)), `Depends names ${name}: ${depends}`);
  }
  const entries = execFileSync('dpkg-deb', ['--contents', deb], { encoding: 'utf8' }).trim().split('\n');
  const files = new Map();
  for (const line of entries) {
    const m = line.match(/^(\S)\S*\s+\S+\s+\d+\s+\S+\s+\S+\s+\.(\/\S*?)\/?(?: -> (\S+))?$/);
    assert.ok(m, `unexpected listing line: ${line}`);
    const [, type, name, target] = m;
    if (type !== 'd') files.set(name, type === 'l' ? target : null);
  }
  assert.deepEqual([...files].sort(), [...EXPECTED_FILES].sort());
  // The operator's edits to the config survive upgrades.
  const conffiles = execFileSync('dpkg-deb', ['--info', deb, 'conffiles'], { encoding: 'utf8' }).trim();
  assert.equal(conffiles, CONFIG);
});

test('dpkg installs it, with a system user of its own that may read the config', () => {
  const before = installedPackages();
  writeMarker({ version, addedPackages }, PACKAGE);
  let r = dpkg(['--install', deb]);
  if (r.status !== 0) {
    assert.match(r.stderr, /dependency problems/, r.stderr);
    r = aptGet(['--fix-broken', 'install']);
    addedPackages = [...installedPackages()].filter((p) => !before.has(p) && p !== PACKAGE && !p.startsWith(`${PACKAGE}:`));
    writeMarker({ version, addedPackages }, PACKAGE);
    assert.equal(r.status, 0, r.stderr);
  }
  assert.deepEqual(packageState(PACKAGE), { status: 'installed', version });
  listedFiles = execFileSync('dpkg', ['--listfiles', PACKAGE], { encoding: 'utf8' }).trim().split('\n');
  assert.equal(readlinkSync('/usr/bin/palomir-server'), '../lib/palomir-server/devserver');

  const [name, , uid, gid, , home, shell] = getent('passwd', USER).stdout.trim().split(':');
  assert.equal(name, USER);
  assert.ok(Number(uid) > 0 && Number(uid) < 1000, `a system user's id: ${uid}`);
  assert.equal(home, '/nonexistent');
  assert.match(shell, /nologin|false/);
  const group = getent('group', USER).stdout.trim().split(':');
  assert.equal(group[2], gid, 'its own group');
  // The config may hold the TURN secret: root writes it, the server's group reads it, others nothing.
  const config = statSync(CONFIG);
  assert.equal(config.mode & 0o777, 0o640);
  assert.deepEqual([config.uid, config.gid], [0, Number(gid)]);
});

test('the systemd unit is valid and runs the program as that user with the config', () => {
  const verify = spawnSync('systemd-analyze', ['verify', UNIT], { encoding: 'utf8' });
  assert.equal(verify.status, 0, verify.stdout + verify.stderr);
  assert.equal(unitValue('User'), USER);
  assert.equal(unitValue('ExecStart'), `${PROGRAM} --config ${CONFIG}`);
  assert.equal(unitValue('ExecReload'), '/bin/kill -HUP $MAINPID');
  assert.equal(unitValue('WantedBy'), 'multi-user.target');
  // Enabled by the package, as Debian's services are, also without a running systemd.
  assert.equal(realpathSync(WANTS), realpathSync(UNIT));
});

test('as the unit starts it, it reads the installed config, logs, and lives through a reload', async (t) => {
  if (existsSync('/run/systemd/system')) {
    // systemd runs here: the package started the service.
    const active = spawnSync('systemctl', ['is-active', 'palomir-server'], { encoding: 'utf8' });
    assert.equal(active.stdout.trim(), 'active', active.stderr);
  } else {
    t.diagnostic('systemd is not PID 1 here: the service itself was not started; its command line was');
  }
  // The unit's command as its user, in a private network namespace where the configured ports are free.
  const command = unitValue('ExecStart').split(' ');
  server = spawn(WITH_TEST_NET, ['setpriv', `--reuid=${USER}`, `--regid=${USER}`, '--init-groups', ...command], {
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,
  });
  let log = '';
  server.stdout.on('data', (d) => (log += d));
  server.stderr.on('data', (d) => (log += d));
  const exited = new Promise((resolve) => server.once('exit', (code, signal) => resolve({ code, signal })));
  await waitFor(() => log.includes('update: http://127.0.0.1:43127/api/agent/latest') || server.exitCode !== null, { what: 'the server to listen' });
  assert.match(log, /^devserver: options read from \/etc\/palomir-server\/server\.conf$/m, log);
  assert.match(log, /^devserver: listening on 127\.0\.0\.1: signaling and viewer on port 43128, update API on port 43127 \(ws\/http\)$/m, log);
  // ExecReload's signal: without a certificate there is nothing to read again, and the server goes on.
  // with-test-net, unshare and setpriv each exec the next: the child is the server itself.
  const pid = server.pid;
  assert.equal(readFileSync(`/proc/${pid}/status`, 'utf8').match(/^Uid:\s+(\d+)/m)[1], getent('passwd', USER).stdout.split(':')[2], 'runs as its user');
  process.kill(pid, 'SIGHUP');
  await waitFor(() => log.includes('SIGHUP: certificate not reloaded'), { what: 'the reload to be logged' });
  assert.equal(server.exitCode, null, 'still running');
  process.kill(pid, 'SIGTERM');
  await exited;
  server = null;
});

test('purging removes its files, its config and its user', () => {
  assert.ok(listedFiles.length > 0, 'the install step listed its files');
  const purge = dpkg(['--purge', PACKAGE]);
  assert.equal(purge.status, 0, purge.stderr);
  assert.equal(packageState(PACKAGE).status, 'not-installed');
  assert.equal(restoreFromMarker(PACKAGE), '');
  assert.equal(readMarker(PACKAGE), null);
  for (const p of addedPackages) assert.equal(packageState(p).status, 'not-installed', p);
  const left = listedFiles.filter((file) => existsSync(file) && (!statSync(file).isDirectory() || file.includes('palomir')));
  assert.deepEqual(left, []);
  assert.equal(existsSync('/etc/palomir-server'), false);
  assert.equal(existsSync(WANTS) || isLink(WANTS), false, 'no longer enabled');
  assert.equal(getent('passwd', USER).status, 2, 'the user is gone');
  assert.equal(getent('group', USER).status, 2, 'the group is gone');
});

function isLink(file) {
  try {
    return lstatSync(file).isSymbolicLink();
  } catch {
    return false;
  }
}
