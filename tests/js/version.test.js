// The project's version lives in CMakeLists.txt (the agent, its package and
// the update check read it from there); package.json must say the same.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

test('package.json carries the CMake project version', () => {
  const cmake = readFileSync(new URL('../../CMakeLists.txt', import.meta.url), 'utf8');
  const match = cmake.match(/^project\(\s*palomir_agent\s+VERSION\s+(\d+\.\d+\.\d+)\b/m);
  assert.ok(match, 'CMakeLists.txt declares the project with a version');
  const pkg = JSON.parse(readFileSync(new URL('../../package.json', import.meta.url), 'utf8'));
  assert.equal(pkg.version, match[1]);
});
