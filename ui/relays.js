// Relays between the peer link's data channels and native commands:
// frame messages out on "frames" (paced by frame_ack), input events in
// from "input" (pointer moves coalesced).

import { errorText } from './common/error-text.js';
import { isKeyframeMessage } from './common/frame-message.js';
import { INPUT_TYPES } from './common/input-event.js';
import { readReceipt } from './common/receipt.js';

/** The "frames" channel's low-water mark and the congestion limit. */
export const BUFFERED_LIMIT = 64 * 1024;
/**
 * The most that may wait for the supporter: a frame message that would take
 * it past this is not handed to the channel. At 256 kbit/s it drains in
 * about 65 s; the engine itself refuses sends at 16 MiB.
 */
export const BUFFER_BOUND = 2 * 1024 * 1024;
/**
 * A key frame begun on a drained channel, or asked for by the relay, goes
 * whole up to this, so that a repair larger than BUFFER_BOUND (a big, busy
 * screen) still gets through.
 */
export const KEYFRAME_CEILING = 8 * 1024 * 1024;
export const MOVE_INTERVAL_MS = 8;

/** Invokes a command nobody waits for; a failure (also a synchronous throw) is ignored. */
export function fireAndForget(invoke, command, args) {
  try {
    Promise.resolve(invoke(command, args)).catch(() => {});
  } catch {
    // ignored: background call
  }
}

/**
 * Starts the frame relay on an open "frames" data channel: creates a frame
 * channel, hands it to attach_frame_channel and forwards each frame message
 * unchanged. Every frame message is acknowledged exactly once: at once while
 * at most 64 KiB are waiting, otherwise later and congested when that has
 * drained to 64 KiB.
 *
 * What is waiting: the data channel's buffered amount, until the supporter
 * sends receipts on "frames"; from the first receipt on, every byte sent and
 * not yet received. The buffered amount alone does not see the transport's
 * own send queue, which in this engine holds megabytes on a thin uplink, so
 * a slow link never showed as congested while the picture fell seconds
 * behind. A receipt is the text {"received": n}: the count of frame messages
 * the supporter has received so far.
 *
 * Nothing lost stays lost. The stream sends the next frame after 600 ms
 * without an acknowledgement, so on a link slower than that the waiting
 * bytes would grow until the engine refuses sends. A message that would take
 * them past BUFFER_BOUND is therefore not handed to the channel (a key frame
 * begun on a drained channel excepted, up to KEYFRAME_CEILING), and its
 * acknowledgement waits like a congested one. The stream has counted such a
 * message, or one whose send threw, as sent; so once the channel can take
 * data again (at most 64 KiB waiting) the relay asks for a key frame
 * with request_keyframe, sends that whole, and the supporter's picture is
 * whole again. Changes that come before the request are held back too: the
 * key frame repaints them.
 *
 * Returns { channel, pendingAcks, waitingBytes, stop() }; stop() forgets the
 * frame channel (a torn-down relay forwards and acknowledges nothing more).
 */
export function startFrameRelay({ dataChannel, invoke, Channel }) {
  let pending = 0;
  let stopped = false;
  // Sizes of the messages sent and not yet received, oldest first.
  const unreceived = [];
  let unreceivedBytes = 0;
  let sent = 0;
  let received = 0;
  let receipts = false;
  // A message was lost on the way: a key frame is owed to the supporter.
  let repair = false;
  // The messages of a key frame that began on a drained channel, or that
  // answers our request.
  let keyOpen = false;
  let keyAsked = false;

  const waiting = () => (receipts ? unreceivedBytes : dataChannel.bufferedAmount);
  // What the channel would hold with `bytes` more: the larger of the two
  // measures, so that neither passes a bound.
  const after = (bytes) => Math.max(waiting(), dataChannel.bufferedAmount) + bytes;

  const repairIfDrained = () => {
    if (stopped || !repair || dataChannel.readyState !== 'open' || waiting() > BUFFERED_LIMIT) return;
    repair = false;
    keyAsked = true;
    fireAndForget(invoke, 'request_keyframe');
  };
  const release = () => {
    while (!stopped && pending > 0 && waiting() <= BUFFERED_LIMIT) {
      pending -= 1;
      fireAndForget(invoke, 'frame_ack', { congested: true });
    }
    repairIfDrained();
  };

  dataChannel.bufferedAmountLowThreshold = BUFFERED_LIMIT;
  dataChannel.onbufferedamountlow = () => {
    if (!receipts) release();
  };
  dataChannel.onmessage = (event) => {
    if (stopped) return;
    const count = readReceipt(event.data);
    // From the supporter: a count it cannot have reached is not believed.
    if (count === null || count <= received || count > sent) return;
    receipts = true;
    for (; received < count; received += 1) unreceivedBytes -= unreceived.shift();
    release();
  };

  // Whether a message of `bytes` may go to the channel now. While a key
  // frame is owed, changes are not sent at all: the key frame repaints them,
  // and on a thin link they would only delay it.
  const admits = (data, bytes) => {
    if (!isKeyframeMessage(data)) {
      keyOpen = false;
      if (repair) return false;
    } else if (!keyOpen && (keyAsked || waiting() <= BUFFERED_LIMIT)) {
      keyOpen = true;
      keyAsked = false;
    }
    return after(bytes) <= (keyOpen ? KEYFRAME_CEILING : BUFFER_BOUND);
  };

  const channel = new Channel();
  channel.onmessage = (data) => {
    if (stopped || dataChannel.readyState !== 'open') return;
    const bytes = data?.byteLength ?? data?.size ?? 0;
    if (!admits(data, bytes)) {
      repair = true;
    } else {
      try {
        dataChannel.send(data);
        sent += 1;
        unreceived.push(bytes);
        unreceivedBytes += bytes;
      } catch {
        // Lost (the channel closing, or the engine's own limit): repaired below.
        repair = true;
        keyOpen = false;
      }
    }
    if (waiting() <= BUFFERED_LIMIT) fireAndForget(invoke, 'frame_ack', { congested: false });
    else pending += 1;
    repairIfDrained();
  };

  fireAndForget(invoke, 'attach_frame_channel', { channel });

  return {
    channel,
    get pendingAcks() {
      return pending;
    },
    get waitingBytes() {
      return waiting();
    },
    stop() {
      if (stopped) return;
      stopped = true;
      // Only forgotten, not closed: a failed native send would raise the
      // stream generation, and stop_stream ends the thread anyway.
      channel.onmessage = null;
    },
  };
}

/**
 * createInputRelay({ invoke, setTimeout, clearTimeout,
 *                    getFailureText, setFailureText, onPermissions })
 *   relay(event)  one parsed "input" message
 *   cancel()      peer teardown: cancel the move timer, drop the pending move
 *   fail(error)   an injection failed after inject_input had answered: handled
 *                 exactly like a rejected inject_input
 *
 * Pointer moves reach inject_input at most once per 8 ms (the newest one);
 * any other event first flushes the held move, so a click never overtakes
 * the move before it.
 */
export function createInputRelay(options) {
  const {
    invoke,
    setTimeout: setTimer,
    clearTimeout: clearTimer,
    getFailureText,
    setFailureText,
    onPermissions,
  } = options;

  let pendingMove = null;
  let hasPending = false;
  let timer = null;

  function onFailure(error) {
    // A text already shown stays until the customer closes the panel.
    if (getFailureText() == null) setFailureText(errorText(error));
    let refresh;
    try {
      refresh = Promise.resolve(invoke('get_permissions'));
    } catch {
      return;
    }
    refresh.then(
      (permissions) => onPermissions(permissions),
      () => {},
    );
  }

  function inject(event) {
    let result;
    try {
      result = Promise.resolve(invoke('inject_input', { event }));
    } catch (error) {
      result = Promise.reject(error);
    }
    result.catch(onFailure);
  }

  function flush() {
    if (timer !== null) {
      clearTimer(timer);
      timer = null;
    }
    if (!hasPending) return;
    const move = pendingMove;
    pendingMove = null;
    hasPending = false;
    inject(move);
  }

  function relay(event) {
    if (event.type === INPUT_TYPES.mouseMove) {
      pendingMove = event;
      hasPending = true;
      if (timer === null) timer = setTimer(flush, MOVE_INTERVAL_MS);
      return;
    }
    flush();
    inject(event);
  }

  function cancel() {
    if (timer !== null) {
      clearTimer(timer);
      timer = null;
    }
    pendingMove = null;
    hasPending = false;
  }

  return { relay, cancel, flush, fail: onFailure };
}
