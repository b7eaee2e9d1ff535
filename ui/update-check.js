// Asks the update server once whether a newer (or a required) version exists.

export const BLOCKED_STATUS = '업데이트가 필요합니다. 새 버전을 설치한 뒤 다시 실행해 주세요.';

const VERSION_HEAD = /^(\d+)\.(\d+)\.(\d+)/;

function versionParts(text) {
  const match = VERSION_HEAD.exec(String(text ?? '').trim());
  // Compared as numbers; digits beyond double precision still order correctly
  // for any realistic version, and a suffix after the third number is ignored.
  return match ? [Number(match[1]), Number(match[2]), Number(match[3])] : [0, 0, 0];
}

/** +1 when a is newer than b, -1 when older, 0 when major.minor.patch are equal. */
export function compareVersions(a, b) {
  const left = versionParts(a);
  const right = versionParts(b);
  for (let i = 0; i < 3; i += 1) {
    if (left[i] > right[i]) return 1;
    if (left[i] < right[i]) return -1;
  }
  return 0;
}

/**
 * Platform key of the update server, from the web view's user agent: a Linux
 * agent asks for its own package, not the macOS installer. Anything that
 * names none of the three is the macOS agent, as before there was a Linux
 * build.
 */
export function platformFor(userAgent) {
  const ua = String(userAgent ?? '');
  if (ua.includes('Mac')) return 'macos';
  if (ua.includes('Windows')) return 'windows';
  if (ua.includes('Linux')) return 'linux';
  return 'macos';
}

const trimSlashes = (url) => String(url).replace(/\/+$/, '');

/**
 * Download address: the installer path appended to the base URL. A path that
 * would leave the update server's origin (e.g. "@other.host/x") or is not a
 * string falls back to the base URL, so the opener only ever gets our server.
 */
export function downloadUrl(baseUrl, setup) {
  const base = trimSlashes(baseUrl);
  if (setup === undefined || setup === null) return base;
  const path = typeof setup === 'object' ? setup.url : undefined;
  if (typeof path !== 'string' || path === '') return base;
  const joined = base + path;
  try {
    if (new URL(joined).origin === new URL(base).origin) return joined;
  } catch {
    // fall through to the base URL
  }
  return base;
}

/**
 * Runs the check once. Resolves with the notice ({current, latest, url,
 * blocked}) or null; never rejects: every failure is silent.
 *
 * deps: getVersion() -> Promise<string>, fetch, baseUrl, userAgent,
 *       setNotice(notice), setStatus(text)
 */
export async function runUpdateCheck({ getVersion, fetch, baseUrl, userAgent, setNotice, setStatus }) {
  try {
    const current = String(await getVersion());
    const platform = platformFor(userAgent);
    const response = await fetch(`${trimSlashes(baseUrl)}/api/agent/latest?platform=${platform}`, {
      cache: 'no-store',
    });
    if (!response.ok) return null;
    const body = await response.json();
    if (body === null || typeof body !== 'object') return null;
    const { latest, minSupported, setup } = body;
    if (typeof latest !== 'string' || latest === '') return null;
    const blocked =
      typeof minSupported === 'string' && minSupported !== '' && compareVersions(current, minSupported) < 0;
    if (!blocked && compareVersions(current, latest) >= 0) return null;
    const notice = { current, latest, url: downloadUrl(baseUrl, setup), blocked };
    setNotice(notice);
    if (blocked) setStatus(BLOCKED_STATUS);
    return notice;
  } catch {
    return null;
  }
}

/** Text of the update panel. */
export function noticeText(notice) {
  const head = `새 버전 ${notice.latest}이 나왔습니다. 현재 버전은 ${notice.current}입니다.`;
  return notice.blocked
    ? `${head} 이 버전으로는 지원을 시작할 수 없습니다. 설치한 뒤 프로그램을 다시 실행해 주세요.`
    : `${head} 설치를 권장합니다.`;
}
