// Link profiles for the agent's side of the test network (lab.shape takes
// them as they are): what a customer's uplink looks like on a thin line or a
// poor Wi-Fi. Rates go through tbf with a 64 KiB queue before it drops (a
// home router's buffer); delay and loss through the wire, half of the round
// trip each way.
export const PROFILES = Object.freeze({
  clear: Object.freeze({ title: 'no shaping', up: {}, delayMs: [0, 0], loss: [0, 0] }),
  'thin-lossy': Object.freeze({
    title: '4 Mbit/s up, 80 ms RTT, 1 % loss',
    up: { rate: '4mbit', queue: 65536 },
    delayMs: [40, 40],
    loss: [0.01, 0.01],
  }),
  // Slower than the stream's own pace of one frame per 600 ms when the
  // whole screen changes: the frame relay's bound decides what waits.
  thin256: Object.freeze({
    title: '256 kbit/s up, 40 ms RTT',
    up: { rate: '256kbit', queue: 65536 },
    delayMs: [20, 20],
    loss: [0, 0],
  }),
  slow: Object.freeze({
    title: '1 Mbit/s up, 200 ms RTT',
    up: { rate: '1mbit', queue: 65536 },
    delayMs: [100, 100],
    loss: [0, 0],
  }),
});
