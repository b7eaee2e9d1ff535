// Receipts on the "frames" channel, from the viewer to the agent: the text
// {"received": n}, n the count of frame messages the viewer has received so
// far. The agent's frame relay counts what is still on the way by them.

/** Longer texts are no receipt: the relay does not parse what it will not use. */
export const MAX_RECEIPT_LENGTH = 100;

export function encodeReceipt(received) {
  return JSON.stringify({ received });
}

/**
 * The count a message on "frames" reports, or null when it is no receipt.
 * Only the form is checked here; whether the count can be true is the
 * relay's business.
 */
export function readReceipt(data) {
  if (typeof data !== 'string' || data.length > MAX_RECEIPT_LENGTH) return null;
  let count;
  try {
    count = JSON.parse(data)?.received;
  } catch {
    return null;
  }
  return Number.isSafeInteger(count) ? count : null;
}
