// Receipts for the customer's frame relay: each frame message that arrives on
// "frames" is answered on the same channel with {"received": n}, the count of
// frame messages received so far. The agent holds its acknowledgements back
// while too much is still on the way, so the picture does not fall behind a
// queue that the agent's send buffer alone would not show.

import { encodeReceipt } from './common/receipt.js';

/** Passes each message of `channel` to `onFrame` and answers it with a receipt. */
export function receiveFrames(channel, onFrame) {
  let received = 0;
  channel.addEventListener('message', (event) => {
    onFrame(event.data);
    received += 1;
    if (channel.readyState !== 'open') return;
    try {
      channel.send(encodeReceipt(received));
    } catch {
      // closing: the agent is told nothing more
    }
  });
}
