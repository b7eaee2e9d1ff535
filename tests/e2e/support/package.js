// The agent's Debian package from the build (`ninja deb`), its control
// fields, and copies of it that say they are another version.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { buildDir, projectVersion } from './agent.js';

export const PACKAGE = 'palomir-agent';

export function debArchitecture() {
  return execFileSync('dpkg', ['--print-architecture'], { encoding: 'utf8' }).trim();
}

/** The file name the build gives a package of `version`. */
export function packageFileName(version) {
  return `${PACKAGE}_${version}_${debArchitecture()}.deb`;
}

/** The package the build wrote for the project's version. */
export function builtPackage() {
  return path.join(buildDir, 'packages', packageFileName(projectVersion()));
}

/** One control field of a package file. */
export function debField(deb, field) {
  return execFileSync('dpkg-deb', ['--field', deb, field], { encoding: 'utf8' }).trim();
}

/** The next minor version after `version` ("0.4.3" -> "0.5.0"). */
export function newerVersion(version) {
  const [major, minor] = version.split('.').map(Number);
  return `${major}.${minor + 1}.0`;
}

/**
 * A copy of `deb` whose control file says `version`, written into `dir` under
 * the build's naming rule. Returns its path.
 */
export function repackAs(deb, version, dir) {
  const work = mkdtempSync(path.join(tmpdir(), 'palomir-repack-'));
  try {
    execFileSync('dpkg-deb', ['--raw-extract', deb, work]);
    const control = path.join(work, 'DEBIAN/control');
    writeFileSync(control, readFileSync(control, 'utf8').replace(/^Version: .*$/m, `Version: ${version}`));
    const out = path.join(dir, packageFileName(version));
    // Fast compression: the copy only has to be a valid package.
    execFileSync('dpkg-deb', ['-Zgzip', '-z1', '--root-owner-group', '--build', work, out], { stdio: 'ignore' });
    return out;
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}
