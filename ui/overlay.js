// The overlay window's page: a full-window canvas at the display's device
// resolution, fed by "pen" events. The window is click-through and transparent;
// this page draws and tells the native side where it has drawn.
import { createOverlayModel } from './overlay-model.js';
import { paintOverlay } from './overlay-draw.js';
import { changedBoxes, createShapeReporter, snapshot } from './overlay-shape.js';

export function devicePixelRatioOf(win) {
  const ratio = win.devicePixelRatio;
  return typeof ratio === 'number' && Number.isFinite(ratio) && ratio > 0 ? ratio : 1;
}

// Collaborators come in as arguments so node tests can pass fakes:
//   listen(event, handler) -> Promise<unlisten>
//   window: innerWidth, innerHeight, devicePixelRatio, addEventListener, matchMedia (optional)
//   document: getElementById, visibilityState, addEventListener
//   requestAnimationFrame(callback)
//   invoke(command, args) -> Promise, for the drawn pixels (set_overlay_shape)
export function startOverlay({
  listen,
  window: win,
  document: doc,
  requestAnimationFrame,
  invoke = null,
  model = createOverlayModel(),
  paint = paintOverlay,
}) {
  const canvas = doc.getElementById('board');
  // The drawn pixels are read back after every repaint.
  const ctx = canvas?.getContext?.('2d', { willReadFrequently: true }) ?? null;
  const shape = invoke ? createShapeReporter({ invoke }) : null;
  let framePending = false;

  function repaint() {
    if (!ctx) return;
    paint(ctx, canvas.width, canvas.height, model);
    shape?.report(ctx, canvas.width, canvas.height, model);
  }

  function resize() {
    if (!canvas) return;
    const ratio = devicePixelRatioOf(win);
    canvas.width = Math.round(win.innerWidth * ratio);
    canvas.height = Math.round(win.innerHeight * ratio);
    shape?.note(null);
    // Setting the size wiped the canvas; paint now rather than leave a blank
    // frame until the next message.
    repaint();
  }

  // However many messages arrive between two display frames, they cost one
  // repaint.
  function requestRedraw() {
    if (framePending) return;
    framePending = true;
    requestAnimationFrame(() => {
      framePending = false;
      repaint();
    });
  }

  // Moving the window to a display of another scale changes the ratio without
  // necessarily resizing the window in CSS pixels.
  function watchRatio() {
    if (typeof win.matchMedia !== 'function') return;
    const query = win.matchMedia(`(resolution: ${devicePixelRatioOf(win)}dppx)`);
    query.addEventListener?.('change', () => {
      resize();
      watchRatio();
    }, { once: true });
  }

  // A hidden window gets no display frames: the "clear" that comes just
  // before the window is hidden would otherwise wait for the next showing and
  // that showing could open on the old drawing.
  function flushWhenHidden() {
    if (doc.visibilityState === 'hidden' && framePending) repaint();
  }

  win.addEventListener('resize', resize);
  doc.addEventListener?.('visibilitychange', flushWhenHidden);
  watchRatio();
  resize();

  const listening = listen('pen', (payload) => {
    const before = shape ? snapshot(model) : null;
    if (!model.apply(payload)) return;
    shape?.note(changedBoxes(before, model, canvas?.width ?? 0, canvas?.height ?? 0));
    requestRedraw();
  });

  return { model, repaint, resize, listening };
}

// Boot inside the overlay window; under node (tests) there is no document and
// the shell module is never loaded.
if (typeof document !== 'undefined' && document.getElementById('board')) {
  const { invoke, listen } = await import('./shell.js');
  startOverlay({
    listen,
    invoke,
    window,
    document,
    requestAnimationFrame: (callback) => window.requestAnimationFrame(callback),
  });
}
