// Frames in the frame messages a viewer received, in arrival order. The
// messages of one frame never overlap one another, so a message with a tile
// that overlaps a tile of the frame being collected starts a new frame; so
// does a key-frame message after messages of an ordinary frame (and the
// reverse), since one frame is all key or all not.
//
//   countFrames([{ key, rects: [[x, y, w, h], ...] }, ...]) → number

const overlaps = (a, b) => a[0] < b[0] + b[2] && b[0] < a[0] + a[2] && a[1] < b[1] + b[3] && b[1] < a[1] + a[3];

export function countFrames(messages) {
  let frames = 0;
  let current = null; // { key, rects }
  for (const message of messages) {
    const rects = message.rects ?? [];
    const fresh =
      current === null ||
      current.key !== message.key ||
      rects.some((r) => current.rects.some((c) => overlaps(r, c)));
    if (fresh) {
      frames += 1;
      current = { key: message.key, rects: [...rects] };
    } else {
      current.rects.push(...rects);
    }
  }
  return frames;
}
