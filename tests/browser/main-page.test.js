import { after, afterEach, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { attribute, click, fill, launchBrowser, pause, press, saveScreenshot, waitForListener } from './support/browser.js';
import {
  SIGNALING_URL,
  actionButtons,
  commands,
  goLive,
  openMainPage,
  serverSays,
  startMainServer,
} from './support/main-page-harness.js';

const TWO_MONITORS = [
  { id: 0, name: 'DELL U2720Q', left: 0, top: 0, width: 2560, height: 1440, is_primary: false },
  { id: 1, name: '', left: 2560, top: 0, width: 1440, height: 900, is_primary: true },
];
const ONE_MONITOR = [{ id: 0, name: 'Built-in Retina', left: 0, top: 0, width: 1440, height: 900, is_primary: true }];
const GRANTED = { screen: true, input: true, applicable: true };

let browser;
let server;
const contexts = [];

before(async () => {
  browser = await launchBrowser();
  server = await startMainServer();
}, { timeout: 120000 });

afterEach(async () => {
  for (const context of contexts.splice(0)) await context.close().catch(() => {});
}, { timeout: 60000 });

after(async () => {
  await browser?.close();
  await server?.close();
}, { timeout: 60000 });

async function open(answers = {}, options = {}) {
  const opened = await openMainPage(browser, server, {
    answers: { get_monitors: ONE_MONITOR, get_permissions: GRANTED, ...answers },
    ...options,
  });
  contexts.push(opened.context);
  return opened;
}

const text = (page, selector) => page.$eval(selector, (node) => node.textContent);
const exists = async (page, selector) => (await page.$(selector)) !== null;
const panelOrder = (page) => page.$$eval('#app > *', (nodes) => nodes.map((n) => n.id));
// Text with bold parts marked, to check which words are emphasised.
const marked = (page, selector) =>
  page.$$eval(selector, (nodes) =>
    nodes.map((node) =>
      [...node.childNodes].map((c) => (c.nodeName === 'STRONG' ? `*${c.textContent}*` : c.textContent)).join(''),
    ),
  );

describe('main page in Chromium', () => {
  test('idle page: document, header, code panel, one-screen chooser and the start button', async () => {
    const { page, errors } = await open();
    assert.equal(await page.title(), 'Palomir Agent');
    assert.equal(await attribute(page, 'html', 'lang'), 'ko');
    assert.deepEqual(await panelOrder(page), ['header', 'code-panel', 'monitor-chooser', 'actions']);
    assert.equal(await text(page, 'h1'), 'Palomir');
    assert.equal(await text(page, '.subtitle'), '고객 에이전트');
    assert.equal(await exists(page, '#clock'), false);
    assert.equal(await text(page, '#code-panel .label'), '접속 코드');
    assert.equal(await text(page, '#code'), '--------');
    assert.equal(await text(page, '#status'), '지원 받기를 누르면 접속 코드가 발급됩니다.');
    assert.equal(await text(page, 'label[for=monitor]'), '공유할 모니터');
    assert.deepEqual(await page.$$eval('#monitor option', (o) => o.map((x) => [x.value, x.textContent])), [
      ['0', '화면 1 · 1440×900 · 주 모니터 · Built-in Retina'],
    ]);
    assert.equal(
      await text(page, '#monitor-hint'),
      '이 PC에 연결된 화면이 하나라 목록도 하나입니다. 해상도와 관계없이 그 화면 전체를 공유합니다.',
    );
    assert.deepEqual(await actionButtons(page), [{ text: '지원 받기', disabled: false }]);
    const calls = await commands(page);
    assert.deepEqual(
      calls.map((c) => c.command).sort(),
      ['get_install_state', 'get_monitors', 'get_permissions'],
    );
    await page.evaluate(() => document.fonts.ready);
    await saveScreenshot(page, 'main-idle', { omitBackground: false });
    assert.deepEqual(errors, []);
  });

  test('two monitors: numbered options in list order, the primary preselected, the choose hint', async () => {
    const { page } = await open({ get_monitors: TWO_MONITORS });
    assert.deepEqual(await page.$$eval('#monitor option', (o) => o.map((x) => [x.value, x.textContent])), [
      ['0', '화면 1 · 2560×1440 · DELL U2720Q'],
      ['1', '화면 2 · 1440×900 · 주 모니터'],
    ]);
    assert.equal(await page.$eval('#monitor', (s) => s.value), '1');
    assert.equal(await text(page, '#monitor-hint'), '지원자에게 보여줄 화면을 고르세요. 접속이 시작된 뒤에는 바꿀 수 없습니다.');
  });

  test('a failing monitor query offers the fallback entry', async () => {
    const { page } = await open({ get_monitors: { $reject: '디스플레이 목록 실패' } });
    assert.deepEqual(await page.$$eval('#monitor option', (o) => o.map((x) => [x.value, x.textContent])), [
      ['0', '화면 1 · 1920×1080 · 주 모니터 · 기본 모니터'],
    ]);
  });

  test('permission panel: both, one or none missing, and a focus refresh removes it', async () => {
    const cases = [
      {
        permissions: { screen: false, input: false, applicable: true },
        sentence: '화면 기록과 손쉬운 사용을 켜야 화면이 보이고 조작이 됩니다.',
        buttons: [['화면 기록 켜기', 'ghost'], ['손쉬운 사용 켜기', 'ghost'], ['앱 다시 시작', 'primary']],
        note: true,
      },
      {
        permissions: { screen: true, input: false, applicable: true },
        sentence: '손쉬운 사용을 켜야 지원자가 마우스·키보드를 쓸 수 있습니다.',
        buttons: [['손쉬운 사용 켜기', 'ghost']],
        note: false,
      },
      {
        permissions: { screen: false, input: true, applicable: true },
        sentence: '화면 기록을 켜야 지원자에게 화면이 보입니다.',
        buttons: [['화면 기록 켜기', 'ghost'], ['앱 다시 시작', 'primary']],
        note: true,
      },
    ];
    for (const c of cases) {
      const { page } = await open({ get_permissions: c.permissions });
      await page.waitForSelector('#permission-panel', { visible: true });
      assert.equal(await page.$eval('#permission-panel', (p) => p.classList.contains('blocked')), true);
      assert.deepEqual(await page.$$eval('#permission-panel .text', (t) => t.map((x) => x.textContent)), [
        c.sentence,
        ...(c.note ? ['화면 기록은 앱을 다시 시작해야 반영됩니다.'] : []),
      ]);
      assert.equal(await text(page, '#permission-panel .label'), '맥에서 한 번만 해 주실 일');
      assert.deepEqual(
        await page.$$eval('#permission-panel button', (b) =>
          b.map((x) => [x.textContent, x.classList.contains('primary') ? 'primary' : 'ghost']),
        ),
        c.buttons,
      );
      assert.deepEqual(await panelOrder(page), ['header', 'permission-panel', 'code-panel', 'monitor-chooser', 'actions']);
    }

    // Granted in the settings, then the customer comes back to the window.
    const { page } = await open({ get_permissions: { screen: false, input: false, applicable: true } });
    await page.waitForSelector('#permission-panel', { visible: true });
    await page.evaluate(() => {
      window.__shellAnswers.get_permissions = { screen: true, input: false, applicable: true };
      window.__setMainFocus(true);
    });
    await page.waitForFunction(() => !document.querySelector('#permission-panel button.primary'));
    assert.deepEqual(await page.$$eval('#permission-panel button', (b) => b.map((x) => x.textContent)), ['손쉬운 사용 켜기']);
    await page.evaluate(() => {
      window.__shellAnswers.get_permissions = { screen: true, input: true, applicable: true };
      window.__setMainFocus(false);
      window.__setMainFocus(true);
    });
    await page.waitForFunction(() => !document.querySelector('#permission-panel'));
  });

  test('no permission panel when not applicable or when the query fails', async () => {
    for (const answer of [{ screen: false, input: false, applicable: false }, { $reject: 'x' }]) {
      const { page } = await open({ get_permissions: answer });
      await page.waitForFunction(() => window.__shellCalls.some((c) => c.command === 'get_permissions'));
      await pause(50);
      assert.equal(await exists(page, '#permission-panel'), false, JSON.stringify(answer));
    }
  });

  test('permission buttons call the settings in order; a failed screen request opens nothing', async () => {
    const { page } = await open({ get_permissions: { screen: false, input: false, applicable: true } });
    await click(page, 'button', { text: '화면 기록 켜기' });
    await page.waitForFunction(() => window.__shellCalls.some((c) => c.command === 'open_permission_settings'));
    await click(page, 'button', { text: '손쉬운 사용 켜기' });
    await click(page, 'button', { text: '앱 다시 시작' });
    await page.waitForFunction(() => window.__shellCalls.some((c) => c.command === 'restart_app'));
    const calls = (await commands(page)).filter((c) => !c.command.startsWith('get_'));
    assert.deepEqual(calls, [
      { command: 'request_screen_permission', args: {} },
      { command: 'open_permission_settings', args: { which: 'screen' } },
      { command: 'open_permission_settings', args: { which: 'input' } },
      { command: 'restart_app', args: {} },
    ]);

    const failing = await open({
      get_permissions: { screen: false, input: true, applicable: true },
      request_screen_permission: { $reject: 'no' },
    });
    await click(failing.page, 'button', { text: '화면 기록 켜기' });
    await pause(50);
    assert.deepEqual(
      (await commands(failing.page)).map((c) => c.command).filter((n) => !n.startsWith('get_')),
      ['request_screen_permission'],
    );
  });

  test('translocation panel with its texts and the folder button', async () => {
    const { page } = await open({
      get_install_state: { translocated: true, in_applications: false, path: '/private/var/folders/x/AppTranslocation/y' },
    });
    await page.waitForSelector('#translocation-panel', { visible: true });
    assert.equal(await page.$eval('#translocation-panel', (p) => p.classList.contains('blocked')), true);
    assert.equal(await text(page, '#translocation-panel .label'), '먼저 옮겨 주세요');
    assert.deepEqual(await marked(page, '#translocation-panel .text'), [
      '앱이 *임시 위치*에서 실행 중입니다. 이 상태로는 화면 기록 권한을 켜도 저장되지 않습니다 — 실행할 때마다 위치가 바뀌어 맥이 다른 앱으로 봅니다.',
      '*Palomir Agent*를 *응용 프로그램* 폴더로 끌어다 놓은 뒤 거기서 실행해 주세요.',
    ]);
    await click(page, '#translocation-panel button.ghost', { text: '응용 프로그램 폴더 열기' });
    await page.waitForFunction(() => window.__shellCalls.some((c) => c.command === 'open_applications_folder'));
    assert.deepEqual(await panelOrder(page), ['header', 'translocation-panel', 'code-panel', 'monitor-chooser', 'actions']);

    const inPlace = await open({ get_install_state: { translocated: false, in_applications: true, path: '/Applications/x' } });
    await inPlace.page.waitForFunction(() => window.__shellCalls.some((c) => c.command === 'get_install_state'));
    await pause(50);
    assert.equal(await exists(inPlace.page, '#translocation-panel'), false);
  });

  test('update panel, normal: recommends and downloads from the server', async () => {
    await server.setUpdateAnswer({ latest: '9.1.0', minSupported: '0.1.0', setup: { url: '/dl/agent-9.1.0.pkg' } });
    try {
      const { page } = await open();
      await page.waitForSelector('#update-panel', { visible: true });
      assert.equal(await page.$eval('#update-panel', (p) => p.classList.contains('blocked')), false);
      assert.equal(await text(page, '#update-panel .label'), '업데이트');
      assert.equal(
        await text(page, '#update-panel .text'),
        '새 버전 9.1.0이 나왔습니다. 현재 버전은 0.4.3입니다. 설치를 권장합니다.',
      );
      assert.deepEqual(await actionButtons(page), [{ text: '지원 받기', disabled: false }]);
      assert.deepEqual(await panelOrder(page), ['header', 'update-panel', 'code-panel', 'monitor-chooser', 'actions']);
      await click(page, 'button', { text: '새 버전 내려받기' });
      await page.waitForFunction(() => window.__shellCalls.some((c) => c.command === 'shell:openUrl'));
      const opened = (await page.evaluate(() => window.__shellCalls)).find((c) => c.command === 'shell:openUrl');
      assert.deepEqual(opened.args, { url: `${server.url}/dl/agent-9.1.0.pkg` });
      assert.equal(await text(page, '#status'), '지원 받기를 누르면 접속 코드가 발급됩니다.');
    } finally {
      await server.resetUpdateAnswer();
    }
  });

  test('update panel, blocked: red look, blocked sentence, status text and a disabled start button', async () => {
    await server.setUpdateAnswer({ latest: '1.4.0', minSupported: '1.3.0' });
    try {
      const { page } = await open();
      await page.waitForSelector('#update-panel.blocked', { visible: true });
      assert.equal(
        await text(page, '#update-panel .text'),
        '새 버전 1.4.0이 나왔습니다. 현재 버전은 0.4.3입니다. 이 버전으로는 지원을 시작할 수 없습니다. 설치한 뒤 프로그램을 다시 실행해 주세요.',
      );
      assert.equal(await text(page, '#status'), '업데이트가 필요합니다. 새 버전을 설치한 뒤 다시 실행해 주세요.');
      assert.deepEqual(await actionButtons(page), [{ text: '지원 받기', disabled: true }]);
      await click(page, 'button', { text: '지원 받기', force: true });
      await pause(50);
      assert.equal(await page.evaluate(() => window.__sockets.length), 0);
      assert.equal(await page.$eval('#actions button', (b) => getComputedStyle(b).cursor), 'not-allowed');
    } finally {
      await server.resetUpdateAnswer();
    }
  });

  test('no update panel when the server is up to date, answers 404 or sends garbage', async () => {
    for (const answer of [{ latest: '0.4.3' }, null, '<html>']) {
      await server.setUpdateAnswer(answer);
      const { page } = await open();
      await page.waitForFunction(() => window.__shellCalls.some((c) => c.command === 'shell:getVersion'));
      await pause(100);
      assert.equal(await exists(page, '#update-panel'), false, JSON.stringify(answer));
      assert.deepEqual(await actionButtons(page), [{ text: '지원 받기', disabled: false }]);
    }
    await server.resetUpdateAnswer();
  });

  test('button row, chooser and banner through the session states', async () => {
    const { page } = await open({ get_monitors: TWO_MONITORS });
    await page.select('#monitor', '0');
    await click(page, 'button', { text: '지원 받기' });
    await page.waitForFunction(() => window.__sockets.at(-1)?.readyState === 1);
    assert.equal(await page.evaluate(() => window.__sockets.at(-1).url), SIGNALING_URL);
    assert.deepEqual(await actionButtons(page), [{ text: '즉시 종료', disabled: false }]);
    assert.equal(await page.$eval('#monitor', (s) => s.disabled), false);

    await serverSays(page, { type: 'created', code: '12345678', iceServers: [] });
    await page.waitForFunction(() => document.querySelector('#code').textContent === '1234 5678');
    await serverSays(page, { type: 'join_request' });
    await page.waitForFunction(() => document.querySelectorAll('#actions button').length === 3);
    assert.deepEqual(
      await page.$$eval('#actions button', (b) => b.map((x) => [x.textContent, x.className])),
      [
        ['접속 승인', 'btn primary'],
        ['거절', 'btn ghost'],
        ['즉시 종료', 'btn danger'],
      ],
    );
    assert.equal(await page.$eval('#monitor', (s) => s.disabled), false);
    await page.evaluate(() => document.fonts.ready);
    await saveScreenshot(page, 'main-join-request', { omitBackground: false });

    const count = async (name) => (await commands(page)).filter((c) => c.command === name).length;
    const queriesBefore = [await count('get_permissions'), await count('get_install_state')];
    await click(page, 'button', { text: '접속 승인' });
    await page.waitForSelector('#live-banner', { visible: true });
    // The start time changed: permissions and install state are asked again.
    await page.waitForFunction(
      ([p, i]) =>
        window.__shellCalls.filter((c) => c.command === 'get_permissions').length === p + 1 &&
        window.__shellCalls.filter((c) => c.command === 'get_install_state').length === i + 1,
      {},
      queriesBefore,
    );
    assert.deepEqual(await actionButtons(page), [{ text: '즉시 종료', disabled: false }]);
    assert.equal(await page.$eval('#monitor', (s) => s.disabled), true);
    assert.equal(await text(page, '#live-banner'), '원격 제어 진행 중 · 화면이 공유되고 있습니다');
    assert.equal(await text(page, '#clock'), '00:00');
    assert.equal(await attribute(page, '#clock', 'title'), '세션 경과 시간');
    assert.equal((await panelOrder(page)).at(-1), 'live-banner');
    const capture = (await commands(page)).find((c) => c.command === 'start_capture');
    assert.deepEqual(capture.args, { monitorId: 0 });
    await page.waitForFunction(() => document.querySelector('#clock')?.textContent === '00:01', {
      timeout: 3000,
    });

    await click(page, 'button', { text: '즉시 종료' });
    await page.waitForFunction(() => !document.querySelector('#live-banner'));
    assert.deepEqual(await actionButtons(page), [{ text: '지원 받기', disabled: false }]);
    assert.equal(await page.$eval('#monitor', (s) => s.disabled), false);
    assert.equal(await text(page, '#code'), '--------');
    assert.equal(await exists(page, '#clock'), false);
    await page.waitForFunction(
      ([p, i]) =>
        window.__shellCalls.filter((c) => c.command === 'get_permissions').length === p + 2 &&
        window.__shellCalls.filter((c) => c.command === 'get_install_state').length === i + 2,
      {},
      queriesBefore,
    );

    await click(page, 'button', { text: '지원 받기' });
    await page.waitForFunction(() => window.__sockets.length === 2 && window.__sockets[1].readyState === 1);
    await serverSays(page, { type: 'error', message: 'busy' });
    await page.waitForFunction(() => document.querySelector('#status').textContent === 'busy');
    assert.deepEqual(await actionButtons(page), [{ text: '지원 받기', disabled: false }]);
  });

  test('a server error while sharing keeps "즉시 종료" beside the start button until ended', async () => {
    const { page } = await open({ get_monitors: TWO_MONITORS });
    await click(page, 'button', { text: '지원 받기' });
    await page.waitForFunction(() => window.__sockets.at(-1)?.readyState === 1);
    await serverSays(page, { type: 'created', code: '12345678', iceServers: [] });
    await serverSays(page, { type: 'join_request' });
    await page.waitForFunction(() => document.querySelectorAll('#actions button').length === 3);
    await click(page, 'button', { text: '접속 승인' });
    await page.waitForSelector('#live-banner', { visible: true });
    await serverSays(page, { type: 'error', message: '서버 점검' });
    await page.waitForFunction(() => document.querySelector('#status').textContent === '서버 점검');
    assert.deepEqual(await actionButtons(page), [
      { text: '지원 받기', disabled: false },
      { text: '즉시 종료', disabled: false },
    ]);
    await click(page, 'button', { text: '즉시 종료' });
    await page.waitForFunction(() => window.__shellCalls.some((c) => c.command === 'stop_stream'));
    assert.deepEqual(await actionButtons(page), [{ text: '지원 받기', disabled: false }]);
  });

  test('markup in chat lines and in the status text is shown literally', async () => {
    const { page, errors } = await open();
    await goLive(page);
    const hostile = '<img src=x onerror="window.__pwned=1"><b>굵게</b>';
    await page.evaluate((t) => {
      window.__peer().channels.chat.deliver(JSON.stringify({ kind: 'chat', id: 'x1', text: t, at: 0 }));
    }, hostile);
    await serverSays(page, { type: 'error', message: '<script>window.__pwned=2</script><i>기울임</i>' });
    await page.waitForFunction(() => document.querySelectorAll('.bubble').length === 1);
    assert.equal(await text(page, '.bubble'), hostile);
    assert.equal(await text(page, '#status'), '<script>window.__pwned=2</script><i>기울임</i>');
    assert.equal(await page.$$eval('.bubble *, #status *', (n) => n.length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(errors, []);
  });

  test('chat panel: empty text, sending with the button and Enter, rows and the screenshot', async () => {
    const { page } = await open();
    await goLive(page);
    assert.equal(await text(page, '#chat-panel .label'), '채팅');
    assert.equal(await text(page, '.chat-empty'), '지원자와 대화를 주고받을 수 있습니다.');
    assert.equal(await attribute(page, '#chat-input', 'placeholder'), '메시지 입력');
    assert.equal(await page.$eval('#chat-input', (i) => i.maxLength), 500);
    assert.equal(await page.$eval('#chat-send', (b) => [b.textContent, b.disabled].join()), '전송,true');

    await fill(page, '#chat-input', '   ');
    assert.equal(await page.$eval('#chat-send', (b) => b.disabled), true);
    await fill(page, '#chat-input', '안녕하세요, 화면이 잘 보이시나요?');
    assert.equal(await page.$eval('#chat-send', (b) => b.disabled), false);
    await click(page, '#chat-send');
    await page.evaluate(() =>
      window
        .__peer()
        .channels.chat.deliver(
          JSON.stringify({ kind: 'chat', id: 's1', text: '네, 잘 보입니다.\n오른쪽 위의 설정 버튼을 눌러 주세요.', at: 0 }),
        ),
    );
    await fill(page, '#chat-input', '이거 말씀이신가요?');
    await press(page, '#chat-input', 'Enter');
    await page.waitForFunction(() => document.querySelectorAll('.chat-row').length === 3);

    const sent = await page.evaluate(() => window.__peer().channels.chat.sent.map((d) => JSON.parse(d).text));
    assert.deepEqual(sent, ['안녕하세요, 화면이 잘 보이시나요?', '이거 말씀이신가요?']);
    assert.deepEqual(
      await page.$$eval('.chat-row', (rows) =>
        rows.map((r) => [r.className, r.querySelector('.sender').textContent, r.querySelector('.bubble').textContent]),
      ),
      [
        ['chat-row mine', '나', '안녕하세요, 화면이 잘 보이시나요?'],
        ['chat-row theirs', '지원자', '네, 잘 보입니다.\n오른쪽 위의 설정 버튼을 눌러 주세요.'],
        ['chat-row mine', '나', '이거 말씀이신가요?'],
      ],
    );
    assert.equal(await page.$eval('#chat-input', (i) => i.value), '');
    assert.equal(await page.$eval('#chat-log > :last-child', (n) => n.id), 'chat-end');
    // The supporter's line keeps its line break; mine align right, theirs left.
    const geometry = await page.evaluate(() => {
      const log = document.querySelector('#chat-log').getBoundingClientRect();
      const rows = [...document.querySelectorAll('.chat-row')].map((r) => r.getBoundingClientRect());
      const bubble = document.querySelectorAll('.bubble')[1];
      return {
        mineRight: Math.round(log.right - rows[0].right),
        theirsLeft: Math.round(rows[1].left - log.left),
        whiteSpace: getComputedStyle(bubble).whiteSpace,
      };
    });
    assert.deepEqual(geometry, { mineRight: 0, theirsLeft: 0, whiteSpace: 'pre-wrap' });
    assert.equal(await page.$eval('#chat-input', (i) => document.activeElement === i), true);

    await page.evaluate(() => document.fonts.ready);
    await saveScreenshot(page, 'main-live-chat', { omitBackground: false, fullPage: true });
  });

  test('the chat log scrolls to its end after each new line', async () => {
    const { page } = await open();
    await goLive(page);
    await page.evaluate(() => {
      for (let i = 0; i < 15; i += 1) {
        window.__peer().channels.chat.deliver(JSON.stringify({ kind: 'chat', id: `l${i}`, text: `줄 ${i}`, at: 0 }));
      }
    });
    await page.waitForFunction(() => document.querySelectorAll('.chat-row').length === 15);
    const scroll = await page.$eval('#chat-log', (log) => [log.scrollHeight > log.clientHeight, log.scrollHeight - log.scrollTop - log.clientHeight]);
    assert.equal(scroll[0], true);
    assert.ok(scroll[1] <= 1, `distance from the end: ${scroll[1]}`);

    // Reading back: the clock's tick neither pulls the log down nor rebuilds the header.
    const tick = await page.evaluate(() => {
      document.querySelector('#chat-log').scrollTop = 0;
      document.querySelector('#header').dataset.mark = 'kept';
      return document.querySelector('#clock').textContent;
    });
    await page.waitForFunction((before) => document.querySelector('#clock').textContent !== before, { timeout: 3000 }, tick);
    assert.equal(await page.$eval('#chat-log', (log) => log.scrollTop), 0);
    assert.equal(await page.$eval('#header', (h) => h.dataset.mark), 'kept');
  });

  test('toast: a line while minimized raises the toast and attention; focus hides it', async () => {
    const { page } = await open();
    await goLive(page);
    await page.evaluate(() => {
      window.__mainWindow.minimized = true;
      window.__peer().channels.chat.deliver(JSON.stringify({ kind: 'chat', id: 't', text: '확인해 주세요', at: 0 }));
    });
    await page.waitForFunction(() => window.__shellCalls.some((c) => c.command === 'shell:requestUserAttention'));
    const calls = await page.evaluate(() => window.__shellCalls.map((c) => c.command));
    const show = calls.indexOf('show_chat_toast');
    assert.ok(show >= 0 && show < calls.indexOf('shell:requestUserAttention'));
    await page.evaluate(() => {
      window.__mainWindow.minimized = false;
      window.__setMainFocus(true);
    });
    await page.waitForFunction(() => window.__shellCalls.filter((c) => c.command === 'hide_chat_toast').length >= 1);
  });

  test('input failure panel: shown with the error, closed by 닫기, shown again with the next text', async () => {
    const { page } = await open({ inject_input: { $reject: '손쉬운 사용 권한이 없습니다.' } });
    await goLive(page);
    const remoteClick = () =>
      page.evaluate(() =>
        window.__peer().channels.input.deliver(JSON.stringify({ type: 'mouse_down', button: 0, x: 0.5, y: 0.5 })),
      );
    await remoteClick();
    await page.waitForSelector('#input-failure-panel', { visible: true });
    assert.equal(await text(page, '#input-failure-panel .label'), '조작이 전달되지 않았습니다');
    assert.deepEqual(await marked(page, '#input-failure-panel .text'), [
      '손쉬운 사용 권한이 없습니다.',
      '대개 *손쉬운 사용* 권한이 빠진 경우입니다. 켜 두셨더라도 앱을 새로 설치했다면 *껐다 다시 켜야* 살아납니다.',
    ]);
    assert.deepEqual(await page.$$eval('#input-failure-panel button', (b) => b.map((x) => x.textContent)), [
      '손쉬운 사용 열기',
      '닫기',
    ]);
    await click(page, 'button', { text: '손쉬운 사용 열기' });
    await page.waitForFunction(() =>
      window.__shellCalls.some((c) => c.command === 'open_permission_settings' && c.args.which === 'input'),
    );
    await click(page, '#input-failure-panel button', { text: '닫기' });
    await page.waitForFunction(() => !document.querySelector('#input-failure-panel'));
    await page.evaluate(() => (window.__shellAnswers.inject_input = { $reject: '<b>다른</b> 오류' }));
    await remoteClick();
    await page.waitForSelector('#input-failure-panel', { visible: true });
    assert.equal(await text(page, '#input-failure-panel .text'), '<b>다른</b> 오류');
  });

  test('input failure found after inject_input answered: the "input-failure" event opens the same panel', async () => {
    const { page } = await open({ get_permissions: { screen: true, input: false, applicable: true } });
    await goLive(page);
    await waitForListener(page, 'input-failure');
    const before = await page.evaluate(() => window.__shellCalls.filter((c) => c.command === 'get_permissions').length);
    await page.evaluate(() => window.__emitEvent('input-failure', '키 이벤트를 만들 수 없습니다.'));
    await page.waitForSelector('#input-failure-panel', { visible: true });
    assert.equal(await text(page, '#input-failure-panel .text'), '키 이벤트를 만들 수 없습니다.');
    await page.waitForFunction(
      (n) => window.__shellCalls.filter((c) => c.command === 'get_permissions').length > n,
      {},
      before,
    );
  });

  test('annotations open the overlay over the chosen monitor and reach it as pen events', async () => {
    const { page } = await open({ get_monitors: TWO_MONITORS });
    await goLive(page);
    await page.evaluate(() => {
      const tools = window.__peer().channels.tools;
      tools.open();
      tools.deliver(JSON.stringify({ kind: 'laser', x: 0.5, y: 0.5 }));
      tools.deliver(JSON.stringify({ kind: 'laser_hide' }));
    });
    await page.waitForFunction(() => window.__shellCalls.filter((c) => c.command === 'shell:emitTo').length === 2);
    const calls = await page.evaluate(() =>
      window.__shellCalls.filter((c) => ['show_overlay', 'shell:emitTo'].includes(c.command)),
    );
    assert.deepEqual(calls, [
      { command: 'show_overlay', args: { monitorId: 1 } },
      { command: 'shell:emitTo', args: { label: 'overlay', event: 'pen', payload: { kind: 'laser', x: 0.5, y: 0.5 } } },
      { command: 'shell:emitTo', args: { label: 'overlay', event: 'pen', payload: { kind: 'laser_hide' } } },
    ]);
    await click(page, 'button', { text: '즉시 종료' });
    await page.waitForFunction(() => window.__shellCalls.some((c) => c.command === 'hide_overlay'));
  });
});
