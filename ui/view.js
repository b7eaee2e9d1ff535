// The main window's view: one vertical column rendered from a model of the
// page's state. Every text is set as text; nothing here parses markup.
//
// model = {
//   state, codeDisplay, status, startTime, clockText, inputFailure,
//   selectedMonitor, monitors, permissions, install, notice,
//   chat: { open, history, input },
// }
// actions = { start, approve, reject, end, selectMonitor(id), dismissInputFailure,
//   openApplicationsFolder, requestScreenPermission, openInputSettings,
//   restartApp, download(url), chatInput(text), chatSend }

import { MAX_TEXT } from './common/chat-message.js';
import { noticeText } from './update-check.js';

export const TEXT = Object.freeze({
  heading: 'Palomir',
  subtitle: '고객 에이전트',
  clockTitle: '세션 경과 시간',
  moveLabel: '먼저 옮겨 주세요',
  openApplications: '응용 프로그램 폴더 열기',
  permissionLabel: '맥에서 한 번만 해 주실 일',
  bothMissing: '화면 기록과 손쉬운 사용을 켜야 화면이 보이고 조작이 됩니다.',
  inputMissing: '손쉬운 사용을 켜야 지원자가 마우스·키보드를 쓸 수 있습니다.',
  screenMissing: '화면 기록을 켜야 지원자에게 화면이 보입니다.',
  enableScreen: '화면 기록 켜기',
  enableInput: '손쉬운 사용 켜기',
  restart: '앱 다시 시작',
  restartNote: '화면 기록은 앱을 다시 시작해야 반영됩니다.',
  inputFailureLabel: '조작이 전달되지 않았습니다',
  openInput: '손쉬운 사용 열기',
  close: '닫기',
  updateLabel: '업데이트',
  download: '새 버전 내려받기',
  codeLabel: '접속 코드',
  monitorLabel: '공유할 모니터',
  oneMonitorHint: '이 PC에 연결된 화면이 하나라 목록도 하나입니다. 해상도와 관계없이 그 화면 전체를 공유합니다.',
  chooseMonitorHint: '지원자에게 보여줄 화면을 고르세요. 접속이 시작된 뒤에는 바꿀 수 없습니다.',
  start: '지원 받기',
  approve: '접속 승인',
  reject: '거절',
  end: '즉시 종료',
  chatLabel: '채팅',
  chatEmpty: '지원자와 대화를 주고받을 수 있습니다.',
  me: '나',
  supporter: '지원자',
  chatPlaceholder: '메시지 입력',
  send: '전송',
  liveBanner: '원격 제어 진행 중 · 화면이 공유되고 있습니다',
});

/** Option text of one monitor in the chooser (position counted from 1). */
export function monitorOptionText(monitor, index) {
  let text = `화면 ${index + 1} · ${monitor.width}×${monitor.height}`;
  if (monitor.is_primary === true) text += ' · 주 모니터';
  if (typeof monitor.name === 'string' && monitor.name !== '') text += ` · ${monitor.name}`;
  return text;
}

// Element helpers bound to `document`: strings become text nodes, never markup.
function elementMaker(document) {
  function el(tag, props = {}, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(props)) {
      if (value === undefined || value === null || value === false) continue;
      if (key === 'class') node.className = value;
      else if (key === 'text') node.textContent = value;
      else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
      else if (key in node) node[key] = value;
      else node.setAttribute(key, value === true ? '' : String(value));
    }
    for (const child of children.flat()) {
      if (child === null || child === undefined || child === false) continue;
      node.append(typeof child === 'string' ? document.createTextNode(child) : child);
    }
    return node;
  }
  return {
    el,
    strong: (text) => el('strong', { text }),
    label: (text) => el('div', { class: 'label', text }),
    para: (...children) => el('p', { class: 'text' }, ...children),
    button: (style, text, onclick, extra = {}) =>
      el('button', { type: 'button', class: `btn ${style}`, text, onclick, ...extra }),
  };
}

const blocked = (on) => (on ? 'panel blocked' : 'panel');
const timing = (m) => m.startTime !== null && m.startTime !== undefined;

// The panels above the chooser, in order: each is rebuilt whenever its key
// changes; key null means absent.
function headerPanel({ el }, clock) {
  return {
    id: 'header',
    key: (m) => (timing(m) ? 'clock' : 'plain'),
    build: (m) =>
      el(
        'header',
        { class: 'header', id: 'header' },
        el('h1', { text: TEXT.heading }),
        el('div', { class: 'subtitle', text: TEXT.subtitle }),
        timing(m) ? clock : null,
      ),
  };
}

function translocationPanel({ el, strong, label, para, button }, actions) {
  return {
    id: 'translocation',
    key: (m) => (m.install?.translocated === true ? 'shown' : null),
    build: () =>
      el(
        'section',
        { class: blocked(true), id: 'translocation-panel' },
        label(TEXT.moveLabel),
        para(
          '앱이 ',
          strong('임시 위치'),
          '에서 실행 중입니다. 이 상태로는 화면 기록 권한을 켜도 저장되지 않습니다 — 실행할 때마다 위치가 바뀌어 맥이 다른 앱으로 봅니다.',
        ),
        para(strong('Palomir Agent'), '를 ', strong('응용 프로그램'), ' 폴더로 끌어다 놓은 뒤 거기서 실행해 주세요.'),
        el('div', { class: 'button-row' }, button('ghost', TEXT.openApplications, actions.openApplicationsFolder)),
      ),
  };
}

function permissionPanel({ el, label, para, button }, actions) {
  return {
    id: 'permissions',
    key: (m) => {
      const p = m.permissions;
      if (!p || p.applicable !== true || (p.screen !== false && p.input !== false)) return null;
      return JSON.stringify([p.screen === false, p.input === false]);
    },
    build: (m) => {
      const screenMissing = m.permissions.screen === false;
      const inputMissing = m.permissions.input === false;
      let sentence = TEXT.bothMissing;
      if (!screenMissing) sentence = TEXT.inputMissing;
      else if (!inputMissing) sentence = TEXT.screenMissing;
      return el(
        'section',
        { class: blocked(true), id: 'permission-panel' },
        label(TEXT.permissionLabel),
        para(sentence),
        el(
          'div',
          { class: 'button-row permission-buttons' },
          screenMissing ? button('ghost', TEXT.enableScreen, actions.requestScreenPermission) : null,
          inputMissing ? button('ghost', TEXT.enableInput, actions.openInputSettings) : null,
          screenMissing ? button('primary', TEXT.restart, actions.restartApp) : null,
        ),
        screenMissing ? para(TEXT.restartNote) : null,
      );
    },
  };
}

function inputFailurePanel({ el, strong, label, para, button }, actions) {
  return {
    id: 'inputFailure',
    key: (m) => (m.inputFailure === null || m.inputFailure === undefined ? null : String(m.inputFailure)),
    build: (m) =>
      el(
        'section',
        { class: blocked(true), id: 'input-failure-panel' },
        label(TEXT.inputFailureLabel),
        para(String(m.inputFailure)),
        para(
          '대개 ',
          strong('손쉬운 사용'),
          ' 권한이 빠진 경우입니다. 켜 두셨더라도 앱을 새로 설치했다면 ',
          strong('껐다 다시 켜야'),
          ' 살아납니다.',
        ),
        el(
          'div',
          { class: 'button-row' },
          button('ghost', TEXT.openInput, actions.openInputSettings),
          button('ghost', TEXT.close, actions.dismissInputFailure),
        ),
      ),
  };
}

function updatePanel({ el, label, para, button }, actions) {
  return {
    id: 'update',
    key: (m) => (m.notice ? JSON.stringify(m.notice) : null),
    build: (m) =>
      el(
        'section',
        { class: blocked(m.notice.blocked === true), id: 'update-panel' },
        label(TEXT.updateLabel),
        para(noticeText(m.notice)),
        el('div', { class: 'button-row' }, button('primary', TEXT.download, () => actions.download(m.notice.url))),
      ),
  };
}

function codePanel({ el, label }) {
  return {
    id: 'code',
    key: (m) => JSON.stringify([m.codeDisplay, m.status]),
    build: (m) =>
      el(
        'section',
        { class: 'code-panel', id: 'code-panel' },
        label(TEXT.codeLabel),
        el('div', { class: 'code', id: 'code', text: m.codeDisplay }),
        el('div', { class: 'status', id: 'status', role: 'status', text: m.status }),
      ),
  };
}

// Monitor chooser: one persistent select so that focus survives updates.
function createChooser({ el }, actions) {
  const select = el('select', {
    id: 'monitor',
    onchange: () => actions.selectMonitor(Number(select.value)),
  });
  const hint = el('p', { class: 'hint', id: 'monitor-hint' });
  const node = el(
    'section',
    { class: 'chooser', id: 'monitor-chooser' },
    el('label', { for: 'monitor', text: TEXT.monitorLabel }),
    select,
    hint,
  );
  let optionsKey = null;
  function update(m) {
    const monitors = Array.isArray(m.monitors) ? m.monitors : [];
    const key = JSON.stringify(monitors.map((mon, i) => [mon.id, monitorOptionText(mon, i)]));
    if (key !== optionsKey) {
      optionsKey = key;
      select.replaceChildren(
        ...monitors.map((mon, i) => el('option', { value: String(mon.id), text: monitorOptionText(mon, i) })),
      );
    }
    const value = String(m.selectedMonitor);
    if (select.value !== value) select.value = value;
    select.disabled = m.state === 'live';
    const hintText = monitors.length <= 1 ? TEXT.oneMonitorHint : TEXT.chooseMonitorHint;
    if (hint.textContent !== hintText) hint.textContent = hintText;
  }
  return { node, update };
}

// A server error while sharing leaves the share running: the customer keeps
// "즉시 종료" until the peer link is torn down.
const sharing = (m) => m.state === 'error' && m.approved === true;
const actionsKey = (m) => JSON.stringify([m.state, m.notice?.blocked === true, sharing(m)]);

function buildActionRow({ el, button }, actions, m) {
  const row = el('div', { class: 'actions', id: 'actions' });
  if (m.state === 'idle' || m.state === 'ended' || m.state === 'error') {
    row.append(button('primary', TEXT.start, actions.start, { disabled: m.notice?.blocked === true }));
  }
  if (m.state === 'join_request') {
    row.append(button('primary', TEXT.approve, actions.approve), button('ghost', TEXT.reject, actions.reject));
  }
  if (m.state === 'waiting' || m.state === 'join_request' || m.state === 'live' || sharing(m)) {
    row.append(button('danger', TEXT.end, actions.end));
  }
  return row;
}

// Chat panel: built once, its log rebuilt when the history changes.
function createChatPanel({ el, label, button }, actions) {
  const log = el('div', { class: 'chat-log', id: 'chat-log' });
  const input = el('input', {
    type: 'text',
    id: 'chat-input',
    maxLength: MAX_TEXT,
    placeholder: TEXT.chatPlaceholder,
    autocomplete: 'off',
    oninput: () => actions.chatInput(input.value),
    onkeydown: (event) => {
      // Enter that confirms a Hangul composition is not a send.
      if (event.key !== 'Enter' || event.isComposing || event.keyCode === 229 || event.shiftKey) return;
      event.preventDefault();
      actions.chatInput(input.value);
      actions.chatSend();
    },
  });
  const send = button('primary', TEXT.send, () => {
    actions.chatInput(input.value);
    actions.chatSend();
  });
  send.id = 'chat-send';
  const node = el(
    'section',
    { class: 'chat-panel', id: 'chat-panel' },
    label(TEXT.chatLabel),
    log,
    el('div', { class: 'chat-input-row' }, input, send),
  );
  let shownHistory = null;
  function update(chat) {
    if (chat.history !== shownHistory) {
      shownHistory = chat.history;
      const rows = chat.history.map((line) =>
        el(
          'div',
          { class: line.mine ? 'chat-row mine' : 'chat-row theirs' },
          el('div', { class: 'sender', text: line.mine ? TEXT.me : TEXT.supporter }),
          el('div', { class: 'bubble', text: line.text }),
        ),
      );
      if (rows.length === 0) rows.push(el('div', { class: 'chat-empty', text: TEXT.chatEmpty }));
      log.replaceChildren(...rows, el('div', { class: 'chat-end', id: 'chat-end' }));
      log.scrollTop = log.scrollHeight;
    }
    if (input.value !== chat.input) input.value = chat.input;
    send.disabled = chat.input.trim() === '';
  }
  const scrollToEnd = () => {
    log.scrollTop = log.scrollHeight;
  };
  return { node, update, scrollToEnd };
}

// Makes root's children exactly `nodes`: removes what went, then inserts what
// is new; nodes that stay are never moved, so a focused field (chat input,
// chooser) keeps its focus.
function placeInOrder(root, nodes) {
  const keep = new Set(nodes);
  for (const child of [...root.childNodes]) if (!keep.has(child)) child.remove();
  let cursor = root.firstChild;
  for (const node of nodes) {
    if (cursor === node) cursor = cursor.nextSibling;
    else root.insertBefore(node, cursor);
  }
}

export function createView({ document, root, actions }) {
  const ui = elementMaker(document);
  // One clock node whose text follows the model: the header is not rebuilt every second.
  const clock = ui.el('div', { class: 'clock', id: 'clock', title: TEXT.clockTitle });
  const keyed = [
    headerPanel(ui, clock),
    translocationPanel(ui, actions),
    permissionPanel(ui, actions),
    inputFailurePanel(ui, actions),
    updatePanel(ui, actions),
    codePanel(ui),
  ];
  const chooser = createChooser(ui, actions);
  const chat = createChatPanel(ui, actions);
  const liveBanner = ui.el('div', { class: 'live-banner', id: 'live-banner', text: TEXT.liveBanner });

  const built = new Map(); // id -> {key, node}
  let actionRow = { key: null, node: null };
  let shown = [];

  function render(m) {
    const chatWasShown = shown.includes(chat.node);
    const nodes = [];
    for (const spec of keyed) {
      const key = spec.key(m);
      let entry = built.get(spec.id);
      if (!entry || entry.key !== key) {
        entry = { key, node: key === null ? null : spec.build(m) };
        built.set(spec.id, entry);
      }
      if (entry.node) nodes.push(entry.node);
    }
    if (timing(m) && clock.textContent !== m.clockText) clock.textContent = m.clockText;
    chooser.update(m);
    nodes.push(chooser.node);
    const aKey = actionsKey(m);
    if (aKey !== actionRow.key) actionRow = { key: aKey, node: buildActionRow(ui, actions, m) };
    nodes.push(actionRow.node);
    if (m.chat?.open) {
      chat.update(m.chat);
      nodes.push(chat.node);
    }
    if (m.state === 'live') nodes.push(liveBanner);

    const same = nodes.length === shown.length && nodes.every((node, i) => node === shown[i]);
    if (!same) {
      placeInOrder(root, nodes);
      shown = nodes;
    }
    // Opening the panel shows the newest lines; chat.update scrolls on new lines.
    if (m.chat?.open && !chatWasShown) chat.scrollToEnd();
  }

  return { render };
}
