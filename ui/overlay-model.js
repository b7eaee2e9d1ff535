// The overlay's annotation state: the supporter's strokes and laser point.
// Everything here arrives from the supporter unchecked, so each message is
// validated in full before it touches the state; a bad message is dropped
// silently. No DOM, no canvas: this module runs as is under node.

import {
  MAX_ID_LENGTH,
  MAX_POINTS_PER_MESSAGE,
  MAX_STROKES,
  MAX_STROKE_POINTS,
  MAX_WIDTH,
  MIN_WIDTH,
} from './common/annotation-message.js';
import { firstCodePoints } from './common/text.js';

const COLOR = /^#[0-9a-fA-F]{6}$/;

const isObject = (v) => typeof v === 'object' && v !== null;
const isFiniteNumber = (v) => typeof v === 'number' && Number.isFinite(v);
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

export function isColor(v) {
  return typeof v === 'string' && COLOR.test(v);
}

// The first 512 entries as clamped {x, y}, or null when the list is empty or
// any entry looked at is malformed.
export function validatePoints(points) {
  if (!Array.isArray(points) || points.length === 0) return null;
  const n = Math.min(points.length, MAX_POINTS_PER_MESSAGE);
  const out = new Array(n);
  for (let i = 0; i < n; i++) {
    const p = points[i];
    if (!isObject(p) || !isFiniteNumber(p.x) || !isFiniteNumber(p.y)) return null;
    out[i] = { x: clamp(p.x, 0, 1), y: clamp(p.y, 0, 1) };
  }
  return out;
}

function validateLaser(msg) {
  const { x, y, color } = msg;
  // Out-of-range positions are refused rather than clamped: a pointer pinned
  // to the edge would show a spot the supporter never pointed at.
  if (!isFiniteNumber(x) || x < 0 || x > 1) return null;
  if (!isFiniteNumber(y) || y < 0 || y > 1) return null;
  if (!isColor(color)) return null;
  return { x, y, color };
}

function validateStroke(msg) {
  if (typeof msg.id !== 'string') return null;
  const id = firstCodePoints(msg.id, MAX_ID_LENGTH);
  if (id === '') return null;
  if (!isColor(msg.color)) return null;
  if (!isFiniteNumber(msg.width)) return null;
  const points = validatePoints(msg.points);
  if (points === null) return null;
  return { id, color: msg.color, width: clamp(msg.width, MIN_WIDTH, MAX_WIDTH), points };
}

export function createOverlayModel() {
  // Oldest first; `byId` indexes the same stroke objects (a Map, so ids such
  // as "__proto__" are plain keys).
  const strokes = [];
  const byId = new Map();
  let laser = null;

  function addStroke(s) {
    const existing = byId.get(s.id);
    if (existing) {
      // Colour and width stay as first given; the points continue the line.
      const room = MAX_STROKE_POINTS - existing.points.length;
      for (let i = 0; i < room && i < s.points.length; i++) existing.points.push(s.points[i]);
      return;
    }
    if (strokes.length >= MAX_STROKES) byId.delete(strokes.shift().id);
    strokes.push(s);
    byId.set(s.id, s);
  }

  // Applies one annotation message; true when the canvas needs a repaint.
  function apply(msg) {
    if (!isObject(msg)) return false;
    switch (msg.kind) {
      case 'clear':
        strokes.length = 0;
        byId.clear();
        laser = null;
        return true;
      case 'undo': {
        // The newest created stroke: extending one does not move it.
        const last = strokes.pop();
        if (last) byId.delete(last.id);
        return true;
      }
      case 'laser_hide':
        laser = null;
        return true;
      case 'laser': {
        const next = validateLaser(msg);
        if (!next) return false;
        laser = next;
        return true;
      }
      case 'stroke': {
        const s = validateStroke(msg);
        if (!s) return false;
        addStroke(s);
        return true;
      }
      default:
        return false;
    }
  }

  return {
    apply,
    get strokes() { return strokes; },
    get laser() { return laser; },
  };
}
