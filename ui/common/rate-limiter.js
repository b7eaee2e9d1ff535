// Sliding one-second window: at most `max` admitted events in any 1000 ms.

export class RateLimiter {
  /**
   * @param {number} max events admitted per sliding second
   * @param {() => number} now clock in milliseconds
   */
  constructor(max, now = () => Date.now()) {
    this.max = max;
    this.stamps = [];
    this.now = now;
  }

  /** True when the event is admitted (and then counted); a refusal is not counted. */
  allow() {
    const t = this.now();
    this.stamps = this.stamps.filter((stamp) => t - stamp < 1000);
    if (this.stamps.length >= this.max) return false;
    this.stamps.push(t);
    return true;
  }
}
