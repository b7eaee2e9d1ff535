// Serves the pages of ui/ to a browser under test from http://127.0.0.1:<free
// port>, the way the shell serves them to its web views: same origin for the
// pages and their modules, with the pages' content policy as a header so an
// inline script or handler fails here as it would in the agent.
//
//   const server = await startStaticServer({
//     overrides: { '/shell.js': FAKE_SHELL },   // URL path -> file on disk
//   });
//   await page.goto(`${server.url}/overlay.html`);
//   await server.close();
//
// Options: root (default <repo>/ui), overrides (read on every request, so a
// test may add or remove entries while the server runs; the query string is
// not part of the path), csp (string, or null for no header; default PAGE_CSP).
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

export const REPO_ROOT = path.resolve(here, '../../..');
export const UI_ROOT = path.join(REPO_ROOT, 'ui');
export const FAKE_SHELL = path.join(here, 'fake-shell.js');

// The agent's policy with the loopback origins; a test page talks to nothing
// beyond its own origin anyway.
export const PAGE_CSP =
  "default-src 'self'; connect-src 'self'; img-src 'self' data: blob:; " +
  "style-src 'self' 'unsafe-inline'; script-src 'self'; font-src 'self' data:";

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
};

export async function startStaticServer({ root = UI_ROOT, overrides = {}, csp = PAGE_CSP } = {}) {
  const rootDir = path.resolve(root);
  const requests = [];

  const server = createServer(async (req, res) => {
    const send = (status, body, type = 'text/plain; charset=utf-8') => {
      const headers = { 'Content-Type': type, 'Cache-Control': 'no-store' };
      if (csp && type.startsWith('text/html')) headers['Content-Security-Policy'] = csp;
      res.writeHead(status, headers);
      res.end(req.method === 'HEAD' ? undefined : body);
    };
    let pathname;
    try {
      pathname = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname);
    } catch {
      return send(400, 'bad request');
    }
    requests.push(pathname);
    if (req.method !== 'GET' && req.method !== 'HEAD') return send(405, 'method not allowed');
    if (pathname === '/') pathname = '/index.html';
    // The pages have no icon; spare the logs the browser's automatic request.
    if (pathname === '/favicon.ico' && !overrides[pathname]) return send(204, '');

    let file = overrides[pathname];
    if (!file) {
      file = path.join(rootDir, path.normalize(pathname));
      // Nothing outside the served folder, whatever the URL says.
      if (file !== rootDir && !file.startsWith(rootDir + path.sep)) return send(403, 'forbidden');
    }
    try {
      const body = await readFile(file);
      send(200, body, TYPES[path.extname(file)] ?? 'application/octet-stream');
    } catch {
      send(404, 'not found');
    }
  });

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    port,
    // Paths requested so far, in order (for tests that check what a page loaded).
    requests,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections?.();
        server.close(() => resolve());
      }),
  };
}
