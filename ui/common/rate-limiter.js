// Sliding one-second window: at most `max` admitted events in any 1000 ms.

import { SlidingWindow } from './sliding-window.js';

export class RateLimiter {
  #window;

  /**
   * @param {number} max events admitted per sliding second
   * @param {() => number} now clock in milliseconds
   */
  constructor(max, now = () => Date.now()) {
    this.max = max;
    this.#window = new SlidingWindow(now);
  }

  /** The times of the admitted events still in the window, oldest first. */
  get stamps() {
    return this.#window.stamps;
  }

  /** True when the event is admitted (and then counted); a refusal is not counted. */
  allow() {
    const t = this.#window.now();
    if (this.#window.count(t) >= this.max) return false;
    this.#window.add(t);
    return true;
  }
}
