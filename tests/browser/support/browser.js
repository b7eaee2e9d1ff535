// Headless Debian chromium for the page tests, through playwright-core.
//
//   const browser = await launchBrowser();
//   const { page, errors } = await openPage(browser, `${server.url}/toast.html`, {
//     viewport: { width: 360, height: 128 }, deviceScaleFactor: 2,
//     init: () => { window.__shellAnswers = { open_main_from_toast: null }; },
//   });
//   await waitForListener(page, 'chat-toast');
//   await emitEvent(page, 'chat-toast', '안녕하세요');
//   await saveScreenshot(page, 'toast');
//   assert.deepEqual(errors, []);
//   await browser.close();
//
// Every launch gets a fresh temporary profile of its own (playwright creates
// and removes it), so no state leaks between runs or engineers.
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { REPO_ROOT } from './static-server.js';

export const CHROMIUM = process.env.PALOMIR_CHROMIUM ?? '/usr/bin/chromium';
export const ARTIFACTS = path.join(REPO_ROOT, 'test-artifacts');

// Headless as root under no display: no sandbox, no GPU, and nothing that
// talks to the network on its own.
export const CHROMIUM_FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--no-first-run',
];

export function launchBrowser({ args = [], ...options } = {}) {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [...CHROMIUM_FLAGS, ...args],
    ...options,
  });
}

// A new context (own storage, own viewport and scale) with one page at `url`.
// `errors` collects uncaught page errors, console errors and failed requests
// (a CSP refusal shows up there), for the test to assert on.
export async function openPage(
  browser,
  url,
  { viewport = { width: 800, height: 600 }, deviceScaleFactor = 1, init, initArg, waitUntil = 'load' } = {},
) {
  const context = await browser.newContext({ viewport, deviceScaleFactor });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(`pageerror: ${error.message}`));
  page.on('console', (msg) => {
    if (msg.type() === 'error') errors.push(`console: ${msg.text()}`);
  });
  page.on('requestfailed', (req) => errors.push(`requestfailed: ${req.url()} ${req.failure()?.errorText}`));
  if (init) await page.addInitScript(init, initArg);
  await page.goto(url, { waitUntil });
  return { context, page, errors };
}

export function waitForListener(page, event) {
  return page.waitForFunction((name) => window.__listenerCount?.(name) > 0, event);
}

export function emitEvent(page, event, payload) {
  return page.evaluate(([name, value]) => window.__emitEvent(name, value), [event, payload]);
}

export function shellCalls(page) {
  return page.evaluate(() => window.__shellCalls);
}

// <repo>/test-artifacts/<name>.png (the folder is ignored by git). Transparent
// pages keep their transparency unless `omitBackground` is false.
export async function saveScreenshot(page, name, { omitBackground = true, ...options } = {}) {
  await mkdir(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, `${name}.png`);
  await page.screenshot({ path: file, omitBackground, ...options });
  return file;
}
