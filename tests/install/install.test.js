// The agent's Debian package installed for real: its contents, dpkg -i (and
// apt-get -f install only when dpkg reports missing dependencies), the
// installed agent started from its desktop entry on an Xvfb screen up to the
// idle main page, the desktop entry validated, then purged with nothing left.
//
// Changes the machine (root), and puts it back however the test ends: the
// after hook, and a guard process outside the test's process group that
// cleans up when the test process is gone (machine.js, restore-guard.mjs).
// It refuses to run while the package is installed by someone else, rather
// than replace it; an install left by an earlier run of this test is
// recognised by its marker file and removed first.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { closeSync, existsSync, lstatSync, mkdirSync, openSync, readFileSync, readlinkSync, realpathSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { artifactsDir, invoke, projectVersion, saveScreen, startAgent, startX, waitFor, windowsByTitle, X_CLIENT_LIMIT_MS } from '../e2e/support/agent.js';
import { builtPackage, debArchitecture, debField } from '../e2e/support/package.js';
import {
  aptGet,
  dpkg,
  installedPackages,
  PACKAGE,
  packageState,
  readMarker,
  restoreFromMarker,
  writeMarker,
} from './machine.js';

const APP_ID = 'com.palomir.agent';
const DESKTOP_ENTRY = `/usr/share/applications/${APP_ID}.desktop`;
const PROGRAM = '/usr/lib/palomir-agent/agent';
const ICON_SIZES = ['48x48', '64x64', '128x128', '256x256'];

// Everything the package may hold besides directories.
const EXPECTED_FILES = new Map([
  ['/usr/bin/palomir-agent', '../lib/palomir-agent/agent'],
  [PROGRAM, null],
  [DESKTOP_ENTRY, null],
  ...ICON_SIZES.map((size) => [`/usr/share/icons/hicolor/${size}/apps/${APP_ID}.png`, null]),
  [`/usr/share/icons/hicolor/scalable/apps/${APP_ID}.svg`, null],
]);

const version = projectVersion();
const deb = builtPackage();

let x;
let agent;
let listedFiles = [];
let addedPackages = [];

function run(command, args) {
  return spawnSync(command, args, { encoding: 'utf8' });
}

/** A process in its own session that cleans up once this one has ended (its stdin pipe closes). */
function startRestoreGuard() {
  mkdirSync(artifactsDir, { recursive: true });
  const log = openSync(path.join(artifactsDir, 'install-guard.log'), 'a');
  const guard = spawn(process.execPath, [fileURLToPath(new URL('./restore-guard.mjs', import.meta.url))], {
    detached: true,
    stdio: ['pipe', 'ignore', log],
  });
  closeSync(log);
  guard.unref();
  guard.stdin.on('error', () => {});
  // The pipe must not keep this process alive; it closes when this ends.
  guard.stdin.unref();
}

before(() => {
  assert.ok(existsSync(deb), `${deb} was not built (ninja deb)`);
  const found = packageState();
  if (found.status !== 'not-installed') {
    const marker = readMarker();
    assert.ok(
      marker && marker.version === found.version,
      `${PACKAGE} ${found.version} is already installed (${found.status}) and not by this test; ` +
        `refusing to replace it. Remove it with "dpkg --purge ${PACKAGE}" to run the install test.`,
    );
    // Left by an earlier run whose cleanup could not finish.
    assert.equal(restoreFromMarker(), '', 'removing the earlier run\'s install');
  }
  startRestoreGuard();
}, { timeout: 600000 });

after(async () => {
  await agent?.stop();
  agent = null;
  await x?.stop();
  const problems = restoreFromMarker();
  assert.equal(problems, '', 'the machine is put back');
}, { timeout: 300000 });

test('the package holds only its own files and depends on what its libraries need', () => {
  assert.equal(debField(deb, 'Package'), PACKAGE);
  assert.equal(debField(deb, 'Version'), version, 'the project version');
  assert.equal(debField(deb, 'Architecture'), debArchitecture());
  const depends = debField(deb, 'Depends').split(/,\s*/);
  // From dpkg-shlibdeps: the libraries' packages, versioned where their
  // symbols say so; nobody wrote these down by hand.
  for (const library of ['libc6', 'libqt6webenginewidgets6', 'libqt6core6', 'libturbojpeg0', 'libx11-6', 'libxtst6']) {
    assert.ok(depends.some((d) => d === library || d.startsWith(`${library} (`)), `Depends names ${library}: ${depends}`);
  }
  assert.ok(depends.some((d) => /^libc6 \(>= [\d.]+\)$/.test(d)), `libc6 with its version: ${depends}`);
  assert.ok(depends.includes('xdg-utils'), 'the opener needs xdg-mime');
  assert.ok(depends.some((d) => d.startsWith('fonts-noto-cjk')), 'a Korean font');

  const entries = execFileSync('dpkg-deb', ['--contents', deb], { encoding: 'utf8' }).trim().split('\n');
  const files = new Map();
  const dirs = [];
  for (const line of entries) {
    const m = line.match(/^(\S)\S*\s+\S+\s+\d+\s+\S+\s+\S+\s+\.(\/\S*?)\/?(?: -> (\S+))?$/);
    assert.ok(m, `unexpected listing line: ${line}`);
    const [, type, name, target] = m;
    if (type === 'd') dirs.push(name);
    else files.set(name, type === 'l' ? target : null);
  }
  assert.deepEqual([...files].sort(), [...EXPECTED_FILES].sort());
  // No folder that holds none of the files.
  for (const dir of dirs) {
    assert.ok([...files.keys()].some((f) => f.startsWith(`${dir}/`) || dir === '/'), `empty folder ${dir}`);
  }
});

test('dpkg installs it', () => {
  const before = installedPackages();
  writeMarker({ version, addedPackages });
  let r = dpkg(['--install', deb]);
  if (r.status !== 0) {
    // Only missing dependencies justify apt-get, which then brings them in.
    assert.match(r.stderr, /dependency problems/, r.stderr);
    r = aptGet(['--fix-broken', 'install']);
    addedPackages = [...installedPackages()].filter((p) => !before.has(p) && p !== PACKAGE && !p.startsWith(`${PACKAGE}:`));
    writeMarker({ version, addedPackages });
    assert.equal(r.status, 0, r.stderr);
  }
  assert.deepEqual(packageState(), { status: 'installed', version });
  listedFiles = execFileSync('dpkg', ['--listfiles', PACKAGE], { encoding: 'utf8' }).trim().split('\n');
  assert.equal(readlinkSync('/usr/bin/palomir-agent'), '../lib/palomir-agent/agent');
  // Installed stripped: the build's debug information stays in the build.
  const sections = execFileSync('readelf', ['--section-headers', '--wide', PROGRAM], { encoding: 'utf8' });
  assert.doesNotMatch(sections, /\.debug_info|\.symtab/);
});

test('the desktop entry validates, names the agent in Korean and points at installed files', () => {
  const check = run('desktop-file-validate', [DESKTOP_ENTRY]);
  assert.equal(check.status, 0, check.stdout + check.stderr);
  assert.equal(check.stdout + check.stderr, '', 'no warnings or hints either');
  const entry = Object.fromEntries(
    readFileSync(DESKTOP_ENTRY, 'utf8')
      .split('\n')
      .filter((line) => line.includes('='))
      .map((line) => [line.slice(0, line.indexOf('=')), line.slice(line.indexOf('=') + 1)]),
  );
  const hangul = /[\uac00-\ud7a3]/;
  assert.match(entry.Name, hangul);
  assert.match(entry.Comment, hangul);
  assert.equal(entry.Type, 'Application');
  assert.match(entry.Categories, /(^|;)Network;/);
  assert.equal(entry.Icon, APP_ID);
  for (const size of [...ICON_SIZES, 'scalable']) {
    const ext = size === 'scalable' ? 'svg' : 'png';
    assert.ok(existsSync(`/usr/share/icons/hicolor/${size}/apps/${APP_ID}.${ext}`), `${size} icon`);
  }
  for (const size of ICON_SIZES) {
    // A PNG's header chunk holds its width and height.
    const png = readFileSync(`/usr/share/icons/hicolor/${size}/apps/${APP_ID}.png`);
    assert.equal(png.subarray(1, 4).toString(), 'PNG', size);
    assert.equal(`${png.readUInt32BE(16)}x${png.readUInt32BE(20)}`, size);
  }
});

test('the installed agent starts from its desktop entry and shows the idle main page', async () => {
  const exec = readFileSync(DESKTOP_ENTRY, 'utf8').match(/^Exec=(\S+)$/m)[1];
  const command = ['/usr/bin', '/bin'].map((dir) => path.join(dir, exec)).find((p) => existsSync(p));
  assert.ok(command, `${exec} is on the system's PATH`);
  assert.equal(realpathSync(command), PROGRAM);

  x = await startX({ width: 1024, height: 768 });
  agent = await startAgent({ display: x.display, binary: command });
  const main = await agent.page('index.html');
  await waitFor(async () => (await main.$eval('#code', (el) => el.textContent)) === '--------', { what: 'the idle code' });
  assert.equal(await main.$eval('#status', (el) => el.textContent), '지원 받기를 누르면 접속 코드가 발급됩니다.');
  const buttons = await main.$$eval('#actions button', (els) => els.map((el) => el.textContent));
  assert.deepEqual(buttons, ['지원 받기']);
  assert.equal(await main.evaluate(async () => (await import('./shell.js')).getVersion()), version);
  const install = await invoke(main, 'get_install_state', {});
  assert.equal(install.ok, true, install.error);
  assert.equal(install.value.path, PROGRAM, 'the installed program runs, not a build');
  // Task bars match the windows to the entry by their class.
  const window = await waitFor(() => windowsByTitle(x.display).get('Palomir — 고객 에이전트'), { what: 'the main window' });
  const wmClass = execFileSync('xprop', ['-display', x.display, '-id', window.id, 'WM_CLASS'], { encoding: 'utf8', timeout: X_CLIENT_LIMIT_MS });
  const startupClass = readFileSync(DESKTOP_ENTRY, 'utf8').match(/^StartupWMClass=(.*)$/m)?.[1];
  assert.ok(startupClass, 'the entry names the windows\' class');
  assert.ok(wmClass.trim().endsWith(`, "${startupClass}"`), wmClass);
  saveScreen(x.display, 'install-idle.png');

  const stopped = await agent.stop();
  agent = null;
  assert.deepEqual(stopped, { code: 0, signal: null });
});

test('purging leaves nothing of it behind', () => {
  assert.ok(listedFiles.length > 0, 'the install step listed its files');
  const purge = dpkg(['--purge', PACKAGE]);
  assert.equal(purge.status, 0, purge.stderr);
  assert.equal(packageState().status, 'not-installed');
  // Then whatever apt-get brought in for it, and the marker.
  assert.equal(restoreFromMarker(), '');
  assert.equal(readMarker(), null);
  for (const p of addedPackages) assert.equal(packageState(p).status, 'not-installed', p);
  const left = listedFiles.filter((file) => {
    if (!existsSync(file) && !isLink(file)) return false;
    // Shared folders (/usr, /usr/share/icons/hicolor/48x48/apps, …) belong to others too.
    return !lstatSync(file).isDirectory() || file.includes('palomir');
  });
  assert.deepEqual(left, []);
  // The caches that the icon theme's and desktop database's triggers rebuild.
  for (const cache of ['/usr/share/icons/hicolor/icon-theme.cache', '/usr/share/applications/mimeinfo.cache']) {
    if (existsSync(cache)) assert.ok(!readFileSync(cache).includes(APP_ID), `${cache} still names ${APP_ID}`);
  }
});

function isLink(file) {
  try {
    return lstatSync(file).isSymbolicLink();
  } catch {
    return false;
  }
}
