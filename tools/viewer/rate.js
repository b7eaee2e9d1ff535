// Small clocks-and-counters helpers, each taking its clock as an argument.

/** Events in the last second, for the received frame rate. */
export function createRateMeter(now) {
  let stamps = [];
  return {
    tick() {
      stamps.push(now());
    },
    rate() {
      const t = now();
      stamps = stamps.filter((s) => t - s < 1000);
      return stamps.length;
    },
  };
}

/** Sliding one-second window admitting at most `max` events (refusals are not counted). */
export class RateLimiter {
  constructor(max, now) {
    this.max = max;
    this.now = now;
    this.stamps = [];
  }

  allow() {
    const t = this.now();
    this.stamps = this.stamps.filter((s) => t - s < 1000);
    if (this.stamps.length >= this.max) return false;
    this.stamps.push(t);
    return true;
  }
}
