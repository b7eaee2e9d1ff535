// Paints frame messages onto a canvas the size of the agent's image. Messages
// are handled strictly in arrival order; a message that fails to decode (its
// layout, or any of its JPEGs) is dropped whole and counted.
import { decodeFrameMessage } from './common/frame-message.js';
import { SlidingWindow } from './common/sliding-window.js';
import { Current } from './common/current.js';

/**
 * createFramePainter({ canvas, createImageBitmap, Blob, now, onResize(width, height) })
 * → { push(data) → Promise, stats(), reset() }
 *
 * onResize runs before the first paint of a session (after creation or
 * reset) and whenever the image size changes: a rejoin to a screen of the
 * same size is a new picture too.
 */
export function createFramePainter({ canvas, createImageBitmap, Blob, now, onResize = () => {} }) {
  let chain = Promise.resolve();
  // Messages queued before a reset belong to the previous session.
  const session = new Current();
  session.next();
  let announced = false;
  const counts = { received: 0, painted: 0, dropped: 0 };
  // Frames painted in the last second: the frame rate shown.
  const meter = new SlidingWindow(now);

  async function paint(message, queuedIn) {
    const settled = await Promise.allSettled(
      message.tiles.map((t) => createImageBitmap(new Blob([t.jpeg], { type: 'image/jpeg' }))),
    );
    const bitmaps = settled.filter((s) => s.status === 'fulfilled').map((s) => s.value);
    const whole =
      bitmaps.length === message.tiles.length &&
      bitmaps.every((b, i) => b.width === message.tiles[i].w && b.height === message.tiles[i].h);
    if (!whole || !session.is(queuedIn)) {
      for (const b of bitmaps) b.close?.();
      if (session.is(queuedIn)) counts.dropped += 1;
      return;
    }
    const resized = canvas.width !== message.width || canvas.height !== message.height;
    if (resized) {
      canvas.width = message.width;
      canvas.height = message.height;
    }
    if (resized || !announced) {
      announced = true;
      onResize(message.width, message.height);
    }
    const ctx = canvas.getContext('2d');
    message.tiles.forEach((t, i) => {
      ctx.drawImage(bitmaps[i], t.x, t.y);
      bitmaps[i].close?.();
    });
    counts.painted += 1;
  }

  return {
    push(data) {
      counts.received += 1;
      meter.add();
      const message = decodeFrameMessage(data);
      if (!message.ok) {
        counts.dropped += 1;
        return chain;
      }
      const queuedIn = session.value;
      chain = chain
        .then(() => paint(message, queuedIn))
        .catch(() => {
          counts.dropped += 1;
        });
      return chain;
    },
    stats() {
      return { ...counts, fps: meter.count() };
    },
    // A new session: messages still in the queue are not drawn any more.
    reset() {
      session.next();
      announced = false;
      counts.received = 0;
      counts.painted = 0;
      counts.dropped = 0;
    },
    idle() {
      return chain;
    },
  };
}
