// What a window manager does when a client window is minimized and restored
// (ICCCM: WM_STATE Iconic and unmapped; WM_STATE Normal and mapped), for test
// X servers that run without one. Speaks the core X protocol over the
// display's local socket, so no X library is needed.
//
//   const wm = await openX(':140');
//   await wm.iconify(0x200007); await wm.restore(0x200007);
//   wm.close();
import net from 'node:net';

const ICONIC = 3;
const NORMAL = 1;

function pad4(n) {
  return (4 - (n % 4)) % 4;
}

/** A connection to `display` (":N") with a few window-manager requests. */
export async function openX(display) {
  const m = /^(?:unix)?:(\d+)(?:\.\d+)?$/.exec(display);
  if (!m) throw new Error(`not a local display: ${display}`);
  const socket = net.createConnection(`/tmp/.X11-unix/X${m[1]}`);
  let input = Buffer.alloc(0);
  let setupDone = null;
  let seq = 0;
  const replies = new Map(); // sequence number -> {resolve, reject}
  const errors = []; // {code, seq, major}
  let failure = null;

  function take() {
    if (setupDone) {
      if (input.length < 8) return false;
      const extra = input.readUInt16LE(6) * 4;
      if (input.length < 8 + extra) return false;
      const status = input[0];
      const reason = input.subarray(8, 8 + input[1]).toString();
      input = input.subarray(8 + extra);
      const done = setupDone;
      setupDone = null;
      if (status === 1) done.resolve();
      else done.reject(new Error(`X server refused the connection: ${reason || `status ${status}`}`));
      return true;
    }
    if (input.length < 32) return false;
    const kind = input[0];
    const extra = kind === 1 ? input.readUInt32LE(4) * 4 : 0;
    if (input.length < 32 + extra) return false;
    const packet = input.subarray(0, 32 + extra);
    input = input.subarray(32 + extra);
    const sequence = packet.readUInt16LE(2);
    if (kind === 0) {
      const error = { code: packet[1], seq: sequence, major: packet[10] };
      errors.push(error);
      const waiting = replies.get(sequence);
      if (waiting) {
        replies.delete(sequence);
        waiting.reject(new Error(`X error ${error.code} on request ${error.major}`));
      }
    } else if (kind === 1) {
      const waiting = replies.get(sequence);
      if (waiting) {
        replies.delete(sequence);
        waiting.resolve(packet);
      }
    }
    // Events: none were asked for; skip any that come.
    return true;
  }

  socket.on('data', (chunk) => {
    input = Buffer.concat([input, chunk]);
    while (take());
  });
  const fail = (error) => {
    failure = error;
    setupDone?.reject(error);
    for (const waiting of replies.values()) waiting.reject(error);
    replies.clear();
  };
  socket.on('error', fail);
  socket.on('close', () => fail(new Error('X connection closed')));

  await new Promise((resolve, reject) => {
    setupDone = { resolve, reject };
    const setup = Buffer.alloc(12);
    setup[0] = 0x6c; // little-endian
    setup.writeUInt16LE(11, 2);
    socket.write(setup);
  });

  function send(request, { reply = false } = {}) {
    if (failure) return Promise.reject(failure);
    seq = (seq + 1) & 0xffff;
    const mine = seq;
    socket.write(request);
    if (!reply) return Promise.resolve(mine);
    return new Promise((resolve, reject) => replies.set(mine, { resolve, reject }));
  }

  function request(opcode, data = 0, body = Buffer.alloc(0)) {
    const head = Buffer.alloc(4);
    head[0] = opcode;
    head[1] = data;
    head.writeUInt16LE((4 + body.length) / 4, 2);
    return Buffer.concat([head, body]);
  }

  const word = (...values) => {
    const b = Buffer.alloc(values.length * 4);
    values.forEach((v, i) => b.writeUInt32LE(v >>> 0, i * 4));
    return b;
  };

  /** A round trip: every request sent before it has been handled; throws on their errors. */
  async function sync(since) {
    const reply = await send(request(43), { reply: true }); // GetInputFocus
    const seen = errors.filter((e) => since === undefined || e.seq >= since);
    if (seen.length > 0) throw new Error(`X errors: ${JSON.stringify(seen)}`);
    return reply;
  }

  const atoms = new Map();
  async function atom(name) {
    if (!atoms.has(name)) {
      const bytes = Buffer.from(name, 'latin1');
      const body = Buffer.concat([Buffer.alloc(4), bytes, Buffer.alloc(pad4(bytes.length))]);
      body.writeUInt16LE(bytes.length, 0);
      const reply = await send(request(16, 0, body), { reply: true }); // InternAtom
      atoms.set(name, reply.readUInt32LE(8));
    }
    return atoms.get(name);
  }

  async function setWmState(window, state) {
    const wmState = await atom('WM_STATE');
    // ChangeProperty, Replace: WM_STATE of type WM_STATE, format 32, {state, icon None}.
    const body = Buffer.concat([word(window, wmState, wmState), Buffer.from([32, 0, 0, 0]), word(2, state, 0)]);
    return send(request(18, 0, body));
  }

  return {
    atom,
    sync,
    /** Minimized: marked Iconic, then unmapped. */
    async iconify(window) {
      const first = await setWmState(window, ICONIC);
      await send(request(10, 0, word(window))); // UnmapWindow
      await sync(first);
    },
    /** Back from minimized: mapped, then marked Normal. */
    async restore(window) {
      const first = await send(request(8, 0, word(window))); // MapWindow
      await setWmState(window, NORMAL);
      await sync(first);
    },
    close() {
      socket.destroy();
    },
  };
}
