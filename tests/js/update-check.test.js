import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

import {
  BLOCKED_STATUS,
  compareVersions,
  downloadUrl,
  noticeText,
  platformFor,
  runUpdateCheck,
} from '../../ui/update-check.js';

const BASE = 'https://updates.example.test';
const MAC_UA = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36';

// The dev server picks the newest package by the same table.
const VERSION_ORDER = JSON.parse(readFileSync(new URL('../fixtures/version-order.json', import.meta.url), 'utf8'));

test('version comparison', () => {
  const table = [...VERSION_ORDER, [undefined, '0.0.0', 0]];
  for (const [a, b, expected] of table) assert.equal(compareVersions(a, b), expected, `${a} vs ${b}`);
});

test('platform from the user agent', () => {
  assert.equal(platformFor(MAC_UA), 'macos');
  assert.equal(platformFor('Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36'), 'windows');
  // The Linux agent asks for its own package.
  assert.equal(platformFor('Mozilla/5.0 (X11; Linux x86_64) QtWebEngine/6.4.2 Chrome/102.0'), 'linux');
  assert.equal(platformFor('Mozilla/5.0 (Wayland; Linux aarch64) QtWebEngine/6.4.2 Chrome/102.0'), 'linux');
  assert.equal(platformFor(''), 'macos');
});

function fakeFetch(respond) {
  const requests = [];
  const fetch = async (url, init) => {
    requests.push({ url, init });
    return respond(url, init);
  };
  fetch.requests = requests;
  return fetch;
}

const json = (body, status = 200) => ({
  ok: status >= 200 && status < 300,
  status,
  json: async () => (typeof body === 'string' ? JSON.parse(body) : body),
});

async function check({ current = '1.4.2', body, status = 200, userAgent = MAC_UA, fetch, getVersion, baseUrl = BASE }) {
  const notices = [];
  const statuses = [];
  const f = fetch ?? fakeFetch(() => json(body, status));
  const result = await runUpdateCheck({
    getVersion: getVersion ?? (async () => current),
    fetch: f,
    baseUrl,
    userAgent,
    setNotice: (n) => notices.push(n),
    setStatus: (s) => statuses.push(s),
  });
  return { result, notices, statuses, fetch: f };
}

test('the request: GET of the endpoint with the platform, never cached', async () => {
  const mac = await check({ body: { latest: '1.4.2' } });
  assert.deepEqual(mac.fetch.requests, [
    { url: `${BASE}/api/agent/latest?platform=macos`, init: { cache: 'no-store' } },
  ]);
  const win = await check({ body: { latest: '1.4.2' }, userAgent: 'Mozilla/5.0 (Windows NT 10.0)', baseUrl: `${BASE}/` });
  assert.equal(win.fetch.requests[0].url, `${BASE}/api/agent/latest?platform=windows`);
});

test('a newer version shows a normal notice with the download address', async () => {
  const { result, notices, statuses } = await check({
    current: '1.4.2',
    body: { latest: '1.4.10', minSupported: '1.0.0', setup: { url: '/downloads/agent-1.4.10.pkg' } },
  });
  const expected = { current: '1.4.2', latest: '1.4.10', url: `${BASE}/downloads/agent-1.4.10.pkg`, blocked: false };
  assert.deepEqual(result, expected);
  assert.deepEqual(notices, [expected]);
  assert.deepEqual(statuses, []);
  assert.equal(noticeText(expected), '새 버전 1.4.10이 나왔습니다. 현재 버전은 1.4.2입니다. 설치를 권장합니다.');
});

test('up to date: equal, newer, suffixed or garbage latest show nothing', async () => {
  for (const [current, latest] of [
    ['1.5.0', '1.4.9'],
    ['1.4.2-rc.1', '1.4.2'],
    ['1.4.2', '1.4.2'],
    ['0.4.3', 'latest'],
  ]) {
    const { result, notices, statuses } = await check({ current, body: { latest } });
    assert.equal(result, null, `${current} vs ${latest}`);
    assert.deepEqual(notices, []);
    assert.deepEqual(statuses, []);
  }
});

test('below minSupported: blocked notice, blocked text and status', async () => {
  const { result, statuses } = await check({
    current: '1.2.9',
    body: { latest: '1.4.0', minSupported: '1.3.0', setup: { url: '/dl/agent.pkg' } },
  });
  assert.deepEqual(result, { current: '1.2.9', latest: '1.4.0', url: `${BASE}/dl/agent.pkg`, blocked: true });
  assert.deepEqual(statuses, [BLOCKED_STATUS]);
  assert.equal(BLOCKED_STATUS, '업데이트가 필요합니다. 새 버전을 설치한 뒤 다시 실행해 주세요.');
  assert.equal(
    noticeText(result),
    '새 버전 1.4.0이 나왔습니다. 현재 버전은 1.2.9입니다. 이 버전으로는 지원을 시작할 수 없습니다. 설치한 뒤 프로그램을 다시 실행해 주세요.',
  );
});

test('blocked even when latest is not newer; minSupported alone never blocks an equal version', async () => {
  const odd = await check({ current: '1.2.9', body: { latest: '1.2.0', minSupported: '1.3.0' } });
  assert.equal(odd.result.blocked, true);
  const equal = await check({ current: '1.3.0', body: { latest: '1.4.0', minSupported: '1.3.0' } });
  assert.equal(equal.result.blocked, false);
  assert.deepEqual(equal.statuses, []);
});

test('a response without setup downloads from the base URL', async () => {
  const { result } = await check({ body: { latest: '9.0.0' } });
  assert.equal(result.url, BASE);
});

test('an installer path that leaves the update server falls back to the base URL', () => {
  assert.equal(downloadUrl(BASE, { url: '/a/b.pkg' }), `${BASE}/a/b.pkg`);
  assert.equal(downloadUrl(`${BASE}/`, { url: '/a/b.pkg' }), `${BASE}/a/b.pkg`);
  assert.equal(downloadUrl(BASE, { url: '@evil.example/x.pkg' }), BASE);
  assert.equal(downloadUrl(BASE, { url: '.evil.example/x.pkg' }), BASE);
  assert.equal(downloadUrl(BASE, { url: 42 }), BASE);
  assert.equal(downloadUrl(BASE, {}), BASE);
  assert.equal(downloadUrl(BASE, 'x'), BASE);
});

test('every failure is silent: no notice, no status', async () => {
  const cases = {
    'status 404': { body: { latest: '9.0.0' }, status: 404 },
    'status 500': { body: { latest: '9.0.0' }, status: 500 },
    'no connection': { fetch: fakeFetch(() => Promise.reject(new TypeError('Failed to fetch'))) },
    'body not JSON': { body: '<html>' },
    'body null': { body: 'null' },
    'latest missing': { body: { minSupported: '9.0.0' } },
    'latest empty': { body: { latest: '', minSupported: '9.0.0' } },
    'latest not a string': { body: { latest: 9 } },
    'version query fails': { body: { latest: '9.0.0' }, getVersion: async () => Promise.reject('no bridge') },
  };
  for (const [name, options] of Object.entries(cases)) {
    const { result, notices, statuses } = await check(options);
    assert.equal(result, null, name);
    assert.deepEqual(notices, [], name);
    assert.deepEqual(statuses, [], name);
  }
});
