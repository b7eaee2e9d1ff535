// What an install test changes on the machine, and how it is put back. One
// marker per package (the agent's by default, the server's by name).
//
// Before installing, the test writes a marker file naming the version it
// installs and any packages apt-get brought in for it; restoreFromMarker()
// removes exactly those and then the marker. Both the test's after hook and a
// guard process outside the test's process group (restore-guard.mjs) call it,
// so the machine is put back however the test ends.
import { spawnSync } from 'node:child_process';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';

export const PACKAGE = 'palomir-agent';
export const MARKER = markerFor(PACKAGE);
const LOCK_WAIT_MS = 300000;

/** Where the install test of package `name` keeps its marker. */
export function markerFor(name) {
  return `/var/tmp/${name}-install-test.json`;
}

const env = { ...process.env, DEBIAN_FRONTEND: 'noninteractive' };

// Package managers run in a session of their own: a SIGTERM to the test's
// process group (the runner's time limit) must not stop dpkg halfway through
// its triggers, which leaves other packages half-configured.
function run(command, args) {
  return spawnSync(command, args, { encoding: 'utf8', env, detached: true });
}

/** "installed", "config-files", … or "not-installed" (also for a package dpkg never knew). */
export function packageState(name = PACKAGE) {
  const r = run('dpkg-query', ['--show', '--showformat=${db:Status-Status}\t${Version}', name]);
  if (r.status !== 0) return { status: 'not-installed', version: '' };
  const [status, version = ''] = r.stdout.trim().split('\t');
  return { status: status || 'not-installed', version };
}

export function installedPackages() {
  const r = run('dpkg-query', ['--show', '--showformat=${binary:Package}\t${db:Status-Status}\n']);
  return new Set(r.stdout.split('\n').filter((line) => line.endsWith('\tinstalled')).map((line) => line.split('\t')[0]));
}

/**
 * dpkg, waiting (bounded) while another package manager holds its lock: other
 * work on this machine may be installing packages at the same time, and dpkg
 * has no lock wait of its own.
 */
export function dpkg(args) {
  const end = Date.now() + LOCK_WAIT_MS;
  for (;;) {
    const r = run('dpkg', args);
    const locked = r.status !== 0 && /lock/i.test(r.stderr) && /another process|locked/i.test(r.stderr);
    if (!locked || Date.now() > end) return r;
    Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 1000);
  }
}

export function aptGet(args) {
  return run('apt-get', ['-o', `DPkg::Lock::Timeout=${LOCK_WAIT_MS / 1000}`, '-y', '-q', ...args]);
}

export function readMarker(name = PACKAGE) {
  try {
    return JSON.parse(readFileSync(markerFor(name), 'utf8'));
  } catch {
    return null;
  }
}

export function writeMarker(marker, name = PACKAGE) {
  writeFileSync(markerFor(name), JSON.stringify(marker));
}

/** Removes what the marker of package `name` says its test installed; answers what could not be undone ('' when all was). */
export function restoreFromMarker(name = PACKAGE) {
  const marker = readMarker(name);
  if (!marker) return '';
  const problems = [];
  if (packageState(name).status !== 'not-installed') {
    const purge = dpkg(['--purge', name]);
    if (purge.status !== 0) problems.push(`dpkg --purge ${name}: ${purge.stderr.trim()}`);
  }
  const added = (marker.addedPackages ?? []).filter((p) => packageState(p).status !== 'not-installed');
  if (added.length > 0) {
    const r = aptGet(['purge', ...added]);
    if (r.status !== 0) problems.push(`apt-get purge ${added.join(' ')}: ${r.stderr.trim()}`);
  }
  if (problems.length === 0) rmSync(markerFor(name), { force: true });
  return problems.join('\n');
}
