// Events of the last second, counted on a clock passed in: the rate limiters
// of chat and annotations admit by it, the viewer shows its frame rate by it.

export const WINDOW_MS = 1000;

export class SlidingWindow {
  #stamps = [];

  /** @param {() => number} now clock in milliseconds */
  constructor(now = () => Date.now()) {
    this.now = now;
  }

  /** Events added less than a second before `t`. */
  count(t = this.now()) {
    this.#stamps = this.#stamps.filter((stamp) => t - stamp < WINDOW_MS);
    return this.#stamps.length;
  }

  /** The times of the events counted at the last look, oldest first. */
  get stamps() {
    return [...this.#stamps];
  }

  add(t = this.now()) {
    this.#stamps.push(t);
  }
}
