// The supporter's viewer page: joins a session by access code, shows the
// customer's screen, sends pointer and keys, chats, and draws annotations.
// Everything from the customer or the server is set as text, never as markup.
import { PALETTE, WIDTHS, createAnnotator } from './annotate.js';
import { createChat } from './chat.js';
import { paintOverlay as drawInk } from './common/overlay-draw.js';
import { createFramePainter } from './frame-painter.js';
import { createInputCapture, fractionOf } from './input-capture.js';
import { RECEIVE_PER_SECOND, SEND_PER_SECOND } from './common/chat-message.js';
import { RateLimiter } from './common/rate-limiter.js';
import { receiveFrames } from './receipts.js';
import { TEXT, createViewerSession } from './session.js';

const STATE_LABELS = {
  idle: '연결 안 됨',
  connecting: '서버 연결 중',
  waiting: '승인 대기',
  approved: '연결 중',
  live: '연결됨',
  ended: '종료됨',
  error: '오류',
};

/**
 * startViewer({ document, window, WebSocket, RTCPeerConnection, createImageBitmap, Blob, url,
 *               now?, random?, setTimeout?, clearTimeout?, setInterval? })
 */
export function startViewer(deps) {
  const { document: doc, window: win, WebSocket, RTCPeerConnection, createImageBitmap, Blob, url } = deps;
  const now = deps.now ?? (() => Date.now());
  const random = deps.random ?? Math.random;
  const setTimer = deps.setTimeout ?? ((fn, ms) => win.setTimeout(fn, ms));
  const clearTimer = deps.clearTimeout ?? ((id) => win.clearTimeout(id));
  const every = deps.setInterval ?? ((fn, ms) => win.setInterval(fn, ms));

  const el = viewerElements(doc);

  let mode = 'control';
  let live = false;

  // Only called from input and tool events, after the session below exists.
  function sendOn(label, message) {
    const ch = session.channel(label);
    if (!ch || ch.readyState !== 'open') return false;
    try {
      ch.send(JSON.stringify(message));
      return true;
    } catch {
      return false;
    }
  }

  // --- the picture ---------------------------------------------------------
  // The whole image is shown as large as the room allows, keeping its
  // proportions; input and ink positions are fractions of this box.
  function fit() {
    const room = el.viewport.getBoundingClientRect();
    const width = Math.max(160, room.width);
    const height = Math.max(120, win.innerHeight - room.top - 24);
    const scale = Math.min(width / el.screen.width, height / el.screen.height);
    el.screen.style.width = `${Math.floor(el.screen.width * scale)}px`;
    el.screen.style.height = `${Math.floor(el.screen.height * scale)}px`;
  }
  win.addEventListener('resize', fit);
  if (win.ResizeObserver) new win.ResizeObserver(fit).observe(el.viewport);

  let inkPending = false;
  function redrawInk() {
    if (inkPending) return;
    inkPending = true;
    win.requestAnimationFrame(() => {
      inkPending = false;
      const ctx = el.ink.getContext('2d');
      if (ctx) drawInk(ctx, el.ink.width, el.ink.height, annotator.model());
    });
  }

  const painter = createFramePainter({
    canvas: el.screen,
    createImageBitmap,
    Blob,
    now,
    onResize(width, height) {
      el.ink.width = width;
      el.ink.height = height;
      el.placeholder.hidden = true;
      fit();
      redrawInk();
    },
  });

  const annotator = createAnnotator({
    send: (message) => sendOn('tools', message),
    now,
    random,
    setTimeout: setTimer,
    clearTimeout: clearTimer,
    onChange: redrawInk,
  });

  const input = createInputCapture({
    element: el.stage,
    send: (event) => sendOn('input', event),
    rect: () => el.ink.getBoundingClientRect(),
    enabled: () => live && mode === 'control',
  });

  // Pen and laser use the same surface as the pointer in control mode.
  const { endStroke } = wireDrawing(el, annotator, () => mode);

  function setMode(next) {
    if (mode === next) return;
    if (mode === 'laser') annotator.laserHide();
    endStroke();
    input.releaseAll();
    mode = next;
    el.stage.dataset.mode = next;
    for (const b of doc.querySelectorAll('[data-mode]')) {
      if (b.tagName === 'BUTTON') b.setAttribute('aria-pressed', String(b.dataset.mode === next));
    }
  }
  for (const b of doc.querySelectorAll('button[data-mode]')) {
    b.addEventListener('click', () => setMode(b.dataset.mode));
  }

  function pickButtons(container, values, label, current, apply) {
    for (const value of values) {
      const b = doc.createElement('button');
      b.type = 'button';
      b.className = container === el.colors ? 'swatch' : 'tool width';
      b.setAttribute('aria-label', label(value));
      b.setAttribute('aria-pressed', String(value === current));
      if (container === el.colors) b.style.background = value;
      else b.textContent = String(value);
      b.addEventListener('click', () => {
        apply(value);
        for (const other of container.children) other.setAttribute('aria-pressed', String(other === b));
      });
      container.append(b);
    }
  }
  pickButtons(el.colors, PALETTE, (c) => `색 ${c}`, annotator.color, (c) => annotator.setColor(c));
  pickButtons(el.widths, WIDTHS, (w) => `굵기 ${w}`, annotator.width, (w) => annotator.setWidth(w));
  el.undo.addEventListener('click', () => annotator.undo());
  el.clear.addEventListener('click', () => annotator.clear());

  // --- chat ----------------------------------------------------------------
  const chat = createChat({
    now,
    random,
    sendLimiter: new RateLimiter(SEND_PER_SECOND, now),
    receiveLimiter: new RateLimiter(RECEIVE_PER_SECOND, now),
    onChange: renderChat,
  });

  function renderChat() {
    showChatLog(doc, el.chatLog, chat.history());
    el.chatInput.disabled = !chat.isOpen();
    el.chatSend.disabled = !chat.isOpen() || el.chatInput.value.trim() === '';
  }
  el.chatInput.addEventListener('input', renderChat);
  el.chatForm.addEventListener('submit', (e) => {
    e.preventDefault();
    if (chat.send(el.chatInput.value)) el.chatInput.value = '';
    renderChat();
  });

  el.textForm.addEventListener('submit', (e) => {
    e.preventDefault();
    if (!live) return;
    if (input.sendText(el.textInput.value)) el.textInput.value = '';
  });

  // --- the session ---------------------------------------------------------
  function render(state, text) {
    live = state === 'live';
    el.state.textContent = STATE_LABELS[state] ?? state;
    el.state.dataset.state = state;
    el.status.textContent = text;
    const inSession = state === 'connecting' || state === 'waiting' || state === 'approved' || state === 'live';
    el.join.hidden = inSession;
    el.session.hidden = !inSession;
    if (inSession) fit();
    if (!inSession) el.code.focus?.();
  }

  const session = createViewerSession({
    WebSocket,
    RTCPeerConnection,
    url,
    onState: render,
    onChannel(label, ch) {
      if (label === 'frames') receiveFrames(ch, (data) => painter.push(data));
      if (label === 'chat') chat.attach(ch);
    },
    onTeardown() {
      input.releaseAll();
      endStroke();
      annotator.reset();
      chat.detach();
    },
  });

  el.joinForm.addEventListener('submit', (e) => {
    e.preventDefault();
    if (!session.join(el.code.value)) return;
    painter.reset();
    el.placeholder.hidden = false;
    const ctx = el.screen.getContext('2d');
    ctx?.clearRect(0, 0, el.screen.width, el.screen.height);
    chat.clear();
  });
  el.leave.addEventListener('click', () => session.leave());
  win.addEventListener('pagehide', () => {
    if (session.state !== 'idle' && session.state !== 'ended' && session.state !== 'error') session.leave();
  });

  every(() => {
    const stats = painter.stats();
    el.fps.textContent = `수신 ${stats.fps} fps`;
    el.dropped.textContent = `손상 ${stats.dropped}`;
  }, 500);

  render('idle', TEXT.idle);
  renderChat();

  return { session, painter, annotator, chat, input, setMode };
}

/** The page's elements, by role. */
function viewerElements(doc) {
  const $ = (id) => doc.getElementById(id);
  return {
    state: $('conn-state'),
    fps: $('fps'),
    dropped: $('dropped'),
    status: $('status'),
    join: $('join'),
    joinForm: $('join-form'),
    code: $('code'),
    session: $('session'),
    viewport: $('viewport'),
    stage: $('stage'),
    screen: $('screen'),
    ink: $('ink'),
    placeholder: $('placeholder'),
    colors: $('colors'),
    widths: $('widths'),
    undo: $('undo'),
    clear: $('clear'),
    leave: $('leave'),
    chat: $('chat'),
    chatLog: $('chat-log'),
    chatForm: $('chat-form'),
    chatInput: $('chat-input'),
    chatSend: $('chat-send'),
    textForm: $('text-form'),
    textInput: $('text-input'),
  };
}

/**
 * Pen strokes and the laser from pointer events on the stage, while the mode
 * (`mode()`) is "pen" or "laser". Returns endStroke, to end a stroke in progress.
 */
function wireDrawing(el, annotator, mode) {
  const at = (e) => fractionOf(e.clientX, e.clientY, el.ink.getBoundingClientRect());
  let drawing = false;
  el.stage.addEventListener('pointerdown', (e) => {
    if (mode() === 'control') return;
    el.stage.focus();
    if (mode() === 'pen' && e.button === 0) {
      drawing = true;
      try {
        el.stage.setPointerCapture(e.pointerId);
      } catch {
        // not capturable; strokes still end on pointerup over the stage
      }
      annotator.strokeStart(at(e));
    }
  });
  el.stage.addEventListener('pointermove', (e) => {
    if (mode() === 'pen' && drawing) annotator.strokeMove(at(e));
    else if (mode() === 'laser') annotator.laserMove(at(e));
  });
  const endStroke = () => {
    if (!drawing) return;
    drawing = false;
    annotator.strokeEnd();
  };
  el.stage.addEventListener('pointerup', endStroke);
  el.stage.addEventListener('pointercancel', endStroke);
  el.stage.addEventListener('pointerleave', () => {
    if (mode() === 'laser') annotator.laserHide();
  });
  return { endStroke };
}

/** The chat history as rows of text (never markup), scrolled to the end. */
function showChatLog(doc, log, lines) {
  log.replaceChildren();
  if (lines.length === 0) {
    const empty = doc.createElement('div');
    empty.className = 'chat-empty';
    empty.textContent = '고객과 대화를 주고받을 수 있습니다.';
    log.append(empty);
  }
  for (const line of lines) {
    const row = doc.createElement('div');
    row.className = line.mine ? 'chat-row mine' : 'chat-row';
    const who = doc.createElement('div');
    who.className = 'chat-who';
    who.textContent = line.mine ? '나' : '고객';
    const bubble = doc.createElement('div');
    bubble.className = 'bubble';
    bubble.textContent = line.text;
    row.append(who, bubble);
    log.append(row);
  }
  log.scrollTop = log.scrollHeight;
}
