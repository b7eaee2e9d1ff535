// Ids for chat lines and strokes: unique enough between two people, short on
// the wire, and made without a crypto source so that tests pass their own
// clock and random numbers.

/** Up to 8 base-36 digits of a random fraction, then the time in base 36. */
export function makeId(now = Date.now, random = Math.random) {
  const fraction = random().toString(36).split('.')[1] ?? '';
  return fraction.slice(0, 8) + now().toString(36);
}
