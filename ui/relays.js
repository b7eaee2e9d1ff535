// Relays between the peer link's data channels and native commands:
// frame messages out on "frames" (paced by frame_ack), input events in
// from "input" (pointer moves coalesced).

/** The "frames" channel's low-water mark and the congestion limit. */
export const BUFFERED_LIMIT = 64 * 1024;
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
 * unchanged. Every frame that reaches the open data channel is acknowledged
 * exactly once: at once while at most 64 KiB are waiting, otherwise later
 * and congested when that has drained to 64 KiB.
 *
 * What is waiting: the data channel's buffered amount, until the supporter
 * sends receipts on "frames"; from the first receipt on, every byte sent and
 * not yet received. The buffered amount alone does not see the transport's
 * own send queue, which in this engine holds megabytes on a thin uplink, so
 * a slow link never showed as congested while the picture fell seconds
 * behind. A receipt is the text {"received": n}: the count of frame messages
 * the supporter has received so far.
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

  const waiting = () => (receipts ? unreceivedBytes : dataChannel.bufferedAmount);
  const release = () => {
    while (!stopped && pending > 0 && waiting() <= BUFFERED_LIMIT) {
      pending -= 1;
      fireAndForget(invoke, 'frame_ack', { congested: true });
    }
  };

  dataChannel.bufferedAmountLowThreshold = BUFFERED_LIMIT;
  dataChannel.onbufferedamountlow = () => {
    if (!receipts) release();
  };
  dataChannel.onmessage = (event) => {
    if (stopped || typeof event.data !== 'string' || event.data.length > 100) return;
    let count;
    try {
      count = JSON.parse(event.data)?.received;
    } catch {
      return;
    }
    // From the supporter: a count it cannot have reached is not believed.
    if (!Number.isSafeInteger(count) || count <= received || count > sent) return;
    receipts = true;
    for (; received < count; received += 1) unreceivedBytes -= unreceived.shift();
    release();
  };

  const channel = new Channel();
  channel.onmessage = (data) => {
    if (stopped || dataChannel.readyState !== 'open') return;
    try {
      dataChannel.send(data);
      const bytes = data?.byteLength ?? data?.size ?? 0;
      sent += 1;
      unreceived.push(bytes);
      unreceivedBytes += bytes;
    } catch {
      // the frame is lost but still acknowledged by the waiting rule
    }
    if (waiting() <= BUFFERED_LIMIT) fireAndForget(invoke, 'frame_ack', { congested: false });
    else pending += 1;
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

/** The input-failure text of a rejected inject_input. */
export function failureText(error) {
  if (error instanceof Error || (error !== null && typeof error === 'object' && typeof error.message === 'string')) {
    return error.message;
  }
  return String(error);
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
    if (getFailureText() == null) setFailureText(failureText(error));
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
    if (event.type === 'mouse_move') {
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
