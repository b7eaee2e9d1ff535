// The received frame rate, taking its clock as an argument.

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
