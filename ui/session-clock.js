// Elapsed-time text of the session clock in the header.

const two = (n) => String(n).padStart(2, '0');

/** "mm:ss" below an hour, "h:mm:ss" from an hour on; negative spans show 00:00. */
export function formatElapsed(startMs, referenceMs) {
  const t = Math.max(0, Math.floor((referenceMs - startMs) / 1000));
  const h = Math.floor(t / 3600);
  const m = Math.floor((t % 3600) / 60);
  const s = t % 60;
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`;
}
