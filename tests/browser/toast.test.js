// The chat toast page in headless chromium at the window's 360 × 128 points.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, waitForListener, emitEvent, shellCalls, saveScreenshot } from './support/browser.js';
import { startStaticServer, FAKE_SHELL } from './support/static-server.js';

const DEFAULT_TEXT = '새 메시지가 도착했습니다.';

let server;
let browser;

before(async () => {
  server = await startStaticServer({ overrides: { '/shell.js': FAKE_SHELL } });
  browser = await launchBrowser();
}, { timeout: 120000 });

after(async () => {
  await browser?.close();
  await server?.close();
}, { timeout: 60000 });

async function openToast(t, options = {}) {
  const opened = await openPage(browser, `${server.url}/toast.html`, { viewport: { width: 360, height: 128 }, ...options });
  t.after(() => opened.context.close());
  await waitForListener(opened.page, 'chat-toast');
  return opened;
}

const textBox = (page) => page.evaluate(() => {
  const text = document.getElementById('text');
  const card = document.getElementById('open');
  const lineHeight = parseFloat(getComputedStyle(text).lineHeight);
  return {
    content: text.textContent,
    elements: text.childElementCount,
    lines: text.clientHeight / lineHeight,
    cut: text.scrollHeight > text.clientHeight,
    overflowsSideways: text.scrollWidth > text.clientWidth,
    bottomInsideCard: text.getBoundingClientRect().bottom <= card.getBoundingClientRect().bottom,
    cardFits: card.scrollHeight <= card.clientHeight,
  };
});

test('the page as laid out: label, default line and the card\'s style', async (t) => {
  const { page, errors } = await openToast(t);
  assert.deepEqual(await page.evaluate(() => {
    const card = document.getElementById('open');
    const s = getComputedStyle(card);
    const who = getComputedStyle(document.querySelector('.who'));
    const r = card.getBoundingClientRect();
    return {
      title: document.title,
      lang: document.documentElement.lang,
      type: card.type,
      who: document.querySelector('.who').textContent,
      text: document.getElementById('text').textContent,
      box: [r.left, r.top, r.width, r.height],
      card: [s.display, s.flexDirection, s.borderTopWidth, s.borderTopColor, s.borderTopLeftRadius, s.backgroundColor, s.color, s.textAlign, s.cursor, s.rowGap, s.paddingTop, s.paddingLeft, s.boxShadow],
      whoStyle: [who.fontSize, who.letterSpacing, who.color],
      bodyBackground: getComputedStyle(document.body).backgroundColor,
    };
  }), {
    title: 'Palomir 채팅',
    lang: 'ko',
    type: 'button',
    who: '지원자 채팅',
    text: DEFAULT_TEXT,
    box: [0, 0, 360, 128],
    card: ['flex', 'column', '1px', 'rgba(45, 212, 191, 0.45)', '14px', 'rgb(13, 28, 30)', 'rgb(240, 253, 250)', 'left', 'pointer', '5.6px', '13.6px', '16px', 'rgba(0, 0, 0, 0.35) 0px 12px 32px 0px'],
    whoStyle: ['11.52px', '0.9216px', 'rgb(94, 234, 212)'],
    bodyBackground: 'rgba(0, 0, 0, 0)',
  });
  assert.deepEqual(errors, []);
});

test('a line with markup shows literally; an empty line shows the default', async (t) => {
  const { page, errors } = await openToast(t);
  const line = '<img src=x onerror="window.__ran=1"><b>굵게</b> &amp; <script>window.__ran=2</script>';
  await emitEvent(page, 'chat-toast', line);
  const shown = await textBox(page);
  assert.equal(shown.content, line);
  assert.equal(shown.elements, 0);
  assert.equal(await page.evaluate(() => window.__ran), undefined);

  await emitEvent(page, 'chat-toast', '');
  assert.equal((await textBox(page)).content, DEFAULT_TEXT);
  await emitEvent(page, 'chat-toast', '두 번째 줄');
  assert.equal((await textBox(page)).content, '두 번째 줄');
  await emitEvent(page, 'chat-toast', null);
  assert.equal((await textBox(page)).content, DEFAULT_TEXT);
  assert.deepEqual(errors, []);
});

test('a long line stops at the third line, long words included', async (t) => {
  const { page } = await openToast(t);
  // Longer than the 80 characters the native side sends: the page must not
  // rely on that cut.
  const korean = '지원자가 보낸 아주 긴 채팅 메시지입니다. '.repeat(8);
  const word = 'W'.repeat(200);
  for (const line of [korean, word]) {
    await emitEvent(page, 'chat-toast', line);
    const shown = await textBox(page);
    assert.equal(shown.content, line);
    assert.ok(Math.abs(shown.lines - 3) < 0.1, `${shown.lines} lines for ${line.slice(0, 10)}…`);
    assert.equal(shown.cut, true);
    assert.equal(shown.overflowsSideways, false);
    assert.equal(shown.bottomInsideCard, true);
    assert.equal(shown.cardFits, true);
  }
  // A short line takes one line.
  await emitEvent(page, 'chat-toast', '네');
  assert.ok(Math.abs((await textBox(page)).lines - 1) < 0.1);
});

test('a click anywhere on the card invokes open_main_from_toast; a failure is ignored', async (t) => {
  const { page, errors } = await openToast(t, {
    init: () => { window.__shellAnswers = { open_main_from_toast: { $reject: '본문 창이 없습니다.' } }; },
  });
  await page.mouse.click(30, 64);
  await page.mouse.click(330, 110);
  await page.keyboard.press('Enter'); // the button has the focus now
  await page.waitForFunction(() => window.__shellCalls.length === 3);
  assert.deepEqual(await shellCalls(page), Array(3).fill({ command: 'open_main_from_toast', args: {} }));
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 20)));
  assert.deepEqual(errors, []);
});

test('screenshot', async (t) => {
  const { page, errors } = await openToast(t, { deviceScaleFactor: 2 });
  await emitEvent(page, 'chat-toast', '안녕하세요! 화면에 표시한 버튼을 눌러 주세요. 설정 창이 열리면 "허용"을 선택하시면 됩니다. 감사합니다.');
  await saveScreenshot(page, 'toast');
  assert.deepEqual(errors, []);
});
