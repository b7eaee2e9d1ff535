// Pen strokes and the laser pointer, sent on the "tools" channel as
// annotation messages. A stroke is streamed in pieces under one id while it
// is drawn: each piece carries only the points since the previous one. The
// same strokes are kept here to be drawn over the supporter's own picture.

import { MAX_POINTS_PER_MESSAGE, MAX_STROKES, MAX_STROKE_POINTS } from './common/annotation-message.js';
import { makeId } from './common/ids.js';

export const PALETTE = Object.freeze(['#f43f5e', '#facc15', '#22c55e', '#38bdf8', '#ffffff']);
export const WIDTHS = Object.freeze([2, 4, 8]);
export const MAX_PIECE_POINTS = MAX_POINTS_PER_MESSAGE / 2; // well within what the agent reads per message
export const PIECE_MS = 50;
export const LASER_MS = 33;

function round(value) {
  return Math.round(value * 1e5) / 1e5;
}

/**
 * createAnnotator({ send(message), now, random, setTimeout, clearTimeout, onChange() })
 */
export function createAnnotator({ send, now, random, setTimeout: setTimer, clearTimeout: clearTimer, onChange = () => {} }) {
  let color = PALETTE[0];
  let width = WIDTHS[1];
  let strokes = [];
  let current = null; // { stroke, pending: [] }
  let pieceTimer = null;
  let laser = null;
  let laserShown = false;
  let laserSentAt = -Infinity;
  let laserTimer = null;

  function flush() {
    if (pieceTimer !== null) {
      clearTimer(pieceTimer);
      pieceTimer = null;
    }
    if (!current || current.pending.length === 0) return;
    const points = current.pending;
    current.pending = [];
    const { id } = current.stroke;
    send({ kind: 'stroke', id, color: current.stroke.color, width: current.stroke.width, points });
  }

  function schedule() {
    if (pieceTimer === null) pieceTimer = setTimer(() => {
      pieceTimer = null;
      flush();
    }, PIECE_MS);
  }

  function newStroke(first) {
    const stroke = { id: makeId(now, random), color, width, points: [first] };
    strokes.push(stroke);
    if (strokes.length > MAX_STROKES) strokes.shift();
    current = { stroke, pending: [first] };
  }

  function point(pos) {
    return { x: round(Math.min(1, Math.max(0, pos.x))), y: round(Math.min(1, Math.max(0, pos.y))) };
  }

  function sendLaser() {
    laserTimer = null;
    if (!laser) return;
    laserSentAt = now();
    laserShown = true;
    send({ kind: 'laser', x: laser.x, y: laser.y, color: laser.color });
  }

  return {
    get color() {
      return color;
    },
    get width() {
      return width;
    },
    setColor(value) {
      if (/^#[0-9a-fA-F]{6}$/.test(value)) color = value;
    },
    setWidth(value) {
      if (Number.isFinite(value)) width = Math.min(24, Math.max(1, value));
    },

    strokeStart(pos) {
      this.strokeEnd();
      newStroke(point(pos));
      flush(); // the first point at once: a dot shows while the pen rests
      onChange();
    },
    strokeMove(pos) {
      if (!current) return;
      const p = point(pos);
      const { points } = current.stroke;
      const prev = points[points.length - 1];
      if (prev.x === p.x && prev.y === p.y) return;
      if (points.length >= MAX_STROKE_POINTS) {
        // The agent stops extending at its limit: go on under a new id
        // that starts where the full one ended.
        flush();
        newStroke(prev);
      }
      current.stroke.points.push(p);
      current.pending.push(p);
      if (current.pending.length >= MAX_PIECE_POINTS) flush();
      else schedule();
      onChange();
    },
    strokeEnd() {
      if (!current) return;
      flush();
      current = null;
    },

    laserMove(pos) {
      laser = { ...point(pos), color };
      onChange();
      const wait = LASER_MS - (now() - laserSentAt);
      if (wait <= 0) {
        if (laserTimer !== null) clearTimer(laserTimer);
        sendLaser();
      } else if (laserTimer === null) {
        laserTimer = setTimer(sendLaser, wait);
      }
    },
    laserHide() {
      if (laserTimer !== null) {
        clearTimer(laserTimer);
        laserTimer = null;
      }
      const wasShown = laserShown;
      laser = null;
      laserShown = false;
      onChange();
      if (wasShown) send({ kind: 'laser_hide' });
    },

    undo() {
      this.strokeEnd();
      strokes.pop();
      send({ kind: 'undo' });
      onChange();
    },
    clear() {
      this.strokeEnd();
      if (laserTimer !== null) {
        clearTimer(laserTimer);
        laserTimer = null;
      }
      strokes = [];
      laser = null;
      laserShown = false;
      send({ kind: 'clear' });
      onChange();
    },
    // Forget everything without telling anyone (the session is gone).
    reset() {
      if (pieceTimer !== null) clearTimer(pieceTimer);
      if (laserTimer !== null) clearTimer(laserTimer);
      pieceTimer = null;
      laserTimer = null;
      current = null;
      strokes = [];
      laser = null;
      laserShown = false;
      onChange();
    },
    model() {
      return { strokes, laser };
    },
  };
}
