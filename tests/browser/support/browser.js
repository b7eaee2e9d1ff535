// Headless Debian chromium for the page tests, through puppeteer-core (the
// driver the end-to-end tests use on the agent's own engine).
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
// Every launch gets a fresh profile folder of its own, removed when the
// browser closes, so no state leaks between runs or engineers.
import { mkdtempSync, rmSync } from 'node:fs';
import { mkdir } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';
import { descendants, endTree } from './process-tree.js';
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

export async function launchBrowser({ args = [], executablePath = CHROMIUM, ...options } = {}) {
  const profile = mkdtempSync(path.join(tmpdir(), 'palomir-chromium-profile-'));
  let browser;
  try {
    browser = await puppeteer.launch({
      executablePath,
      headless: true,
      userDataDir: profile,
      args: [...CHROMIUM_FLAGS, ...args],
      defaultViewport: null,
      // A pipe, not a port: the browser may live in another network namespace.
      pipe: true,
      ...options,
    });
  } catch (error) {
    rmSync(profile, { recursive: true, force: true });
    throw error;
  }
  // Closing waits for the browser to exit, which nothing bounds: past a
  // limit the process is killed, so a stuck shutdown cannot hold a suite.
  const close = browser.close.bind(browser);
  browser.close = async () => {
    const child = browser.process();
    const tree = child ? descendants(child.pid) : [];
    let timer;
    try {
      await Promise.race([
        close(),
        new Promise((resolve) => {
          timer = setTimeout(() => {
            browser.process()?.kill('SIGKILL');
            resolve();
          }, 15000);
        }),
      ]);
    } finally {
      clearTimeout(timer);
      endTree(child, tree);
      rmSync(profile, { recursive: true, force: true });
    }
  };
  return browser;
}

// A new context (own storage) with one page at `url`, at the given viewport
// and scale. `errors` collects uncaught page errors, console errors and failed
// requests (a CSP refusal shows up there), for the test to assert on.
export async function openPage(
  browser,
  url,
  { viewport = { width: 800, height: 600 }, deviceScaleFactor = 1, init, initArg, waitUntil = 'load' } = {},
) {
  const context = await browser.createBrowserContext();
  const page = await context.newPage();
  await page.setViewport({ ...viewport, deviceScaleFactor });
  const errors = [];
  page.on('pageerror', (error) => errors.push(`pageerror: ${error.message}`));
  page.on('console', (msg) => {
    if (msg.type() === 'error') errors.push(`console: ${msg.text()}`);
  });
  page.on('requestfailed', (req) => errors.push(`requestfailed: ${req.url()} ${req.failure()?.errorText}`));
  if (init) await page.evaluateOnNewDocument(init, initArg);
  await page.goto(url, { waitUntil });
  return { context, page, errors };
}

// Resizes the page's viewport, keeping its scale.
export function resize(page, { width, height }) {
  return page.setViewport({ ...page.viewport(), width, height });
}

// Clicks the element matching `selector` once it is visible and enabled.
// `text` narrows to the one whose trimmed text is exactly that; `force` clicks
// it even while disabled (to check that a disabled button does nothing).
export async function click(page, selector, { text, force = false, button } = {}) {
  const handle = await page.waitForFunction(
    (sel, want, anyState) =>
      [...document.querySelectorAll(sel)].find(
        (el) =>
          (want === null || el.textContent.trim() === want) &&
          (anyState || (!el.disabled && el.checkVisibility())),
      ),
    {},
    selector,
    text ?? null,
    force,
  );
  try {
    await handle.asElement().click(button ? { button } : {});
  } finally {
    await handle.dispose();
  }
}

// Replaces the value of an input the way a paste would: focus, select all,
// insert the text (one "input" event, no key events).
export async function fill(page, selector, value) {
  await page.waitForSelector(selector, { visible: true });
  // Keys and inserted text reach only the page that has the focus; a page
  // opened a moment before may not have it yet, and the text is dropped.
  await page.bringToFront();
  await page.focus(selector);
  await page.$eval(selector, (el) => el.select());
  if (value === '') {
    await page.$eval(selector, (el) => document.execCommand('delete'));
  } else {
    await page.keyboard.sendCharacter(value);
  }
}

// Presses a key with the element focused.
export async function press(page, selector, key) {
  await page.bringToFront();
  await page.focus(selector);
  await page.keyboard.press(key);
}

export function attribute(page, selector, name) {
  return page.$eval(selector, (el, n) => el.getAttribute(n), name);
}

// Waits until an element matching `selector` is shown.
export function waitVisible(page, selector) {
  return page.waitForSelector(selector, { visible: true });
}

export function pause(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export function waitForListener(page, event) {
  return page.waitForFunction((name) => window.__listenerCount?.(name) > 0, {}, event);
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
