import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startToast, DEFAULT_TEXT } from '../../ui/toast.js';

function harness(answer = () => Promise.resolve(null)) {
  const text = { textContent: DEFAULT_TEXT };
  const clicks = [];
  const card = { addEventListener: (name, fn) => name === 'click' && clicks.push(fn) };
  const doc = { getElementById: (id) => ({ text, open: card })[id] ?? null };
  const handlers = [];
  const calls = [];
  const listen = (event, handler) => {
    handlers.push({ event, handler });
    return Promise.resolve(() => {});
  };
  const invoke = (command, args) => {
    calls.push([command, args]);
    return answer(command, args);
  };
  startToast({ listen, invoke, document: doc });
  return {
    text, calls, handlers,
    show: (payload) => handlers.filter((h) => h.event === 'chat-toast').forEach((h) => h.handler(payload)),
    click: () => clicks.forEach((fn) => fn({ type: 'click' })),
  };
}

test('each "chat-toast" line replaces the text; an empty or missing line shows the default', () => {
  const h = harness();
  assert.deepEqual(h.handlers.map((x) => x.event), ['chat-toast']);
  h.show('안녕하세요, 지원자입니다.');
  assert.equal(h.text.textContent, '안녕하세요, 지원자입니다.');
  h.show('<b>두 번째</b>');
  assert.equal(h.text.textContent, '<b>두 번째</b>');
  for (const payload of ['', null, undefined, 42, { text: 'x' }]) {
    h.show('previous');
    h.show(payload);
    assert.equal(h.text.textContent, DEFAULT_TEXT, JSON.stringify(payload));
  }
});

test('a click invokes open_main_from_toast without arguments and ignores its failure', async () => {
  const unhandled = [];
  const onUnhandled = (reason) => unhandled.push(reason);
  process.on('unhandledRejection', onUnhandled);
  try {
    const h = harness(() => Promise.reject('본문 창이 없습니다.'));
    h.click();
    h.click();
    assert.deepEqual(h.calls, [['open_main_from_toast', {}], ['open_main_from_toast', {}]]);
    await new Promise((resolve) => setTimeout(resolve, 10));
    assert.deepEqual(unhandled, []);
  } finally {
    process.off('unhandledRejection', onUnhandled);
  }
});
