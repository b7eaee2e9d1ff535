// Splitting a frame channel's streamed body into messages.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { MessageSplitter, PREAMBLE, pumpMessages } from '../../ui/channel-reader.js';

function frame(...messages) {
  const parts = [PREAMBLE];
  for (const m of messages) {
    const prefix = new Uint8Array(4);
    new DataView(prefix.buffer).setUint32(0, m.length, true);
    parts.push(prefix, m);
  }
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

function bytes(length, seed) {
  return Uint8Array.from({ length }, (_, i) => (i * 31 + seed) & 0xff);
}

// Every way of cutting the body into chunks of one size, messages of every kind.
const messages = [bytes(5, 1), new Uint8Array(0), bytes(70000, 2), new Uint8Array(0), bytes(1, 3), bytes(4, 4)];
const body = frame(...messages);

for (const size of [1, 2, 3, 4, 5, 7, 8, 9, 64, 4096, 65536, body.length]) {
  test(`chunks of ${size} bytes give every message, whole and in order`, () => {
    const splitter = new MessageSplitter({ preamble: PREAMBLE });
    const out = [];
    for (let at = 0; at < body.length; at += size) {
      // Views into a larger buffer, as a stream may hand out.
      const backing = new Uint8Array(size + 16);
      const chunk = body.subarray(at, at + size);
      backing.set(chunk, 8);
      out.push(...splitter.push(backing.subarray(8, 8 + chunk.length)));
    }
    assert.equal(out.length, messages.length);
    out.forEach((message, i) => {
      assert.ok(message instanceof ArrayBuffer);
      assert.deepEqual(new Uint8Array(message), messages[i], `message ${i}`);
    });
  });
}

test('an empty message is delivered with its header, not with the next chunk', () => {
  const splitter = new MessageSplitter();
  assert.deepEqual(splitter.push(new Uint8Array([0, 0])), []);
  const out = splitter.push(new Uint8Array([0, 0]));
  assert.equal(out.length, 1);
  assert.equal(out[0].byteLength, 0);
});

test('messages do not share memory with the chunk or each other', () => {
  const chunk = frame(bytes(3, 9), bytes(3, 9));
  const [a, b] = new MessageSplitter({ preamble: PREAMBLE }).push(chunk);
  assert.equal(a.byteLength, 3);
  chunk.fill(0);
  new Uint8Array(a).fill(7);
  assert.deepEqual(new Uint8Array(b), bytes(3, 9));
});

test('a body that does not open with the preamble is refused, even cut short', () => {
  const splitter = new MessageSplitter({ preamble: PREAMBLE });
  assert.deepEqual(splitter.push(PREAMBLE.subarray(0, 2)), []);
  assert.throws(() => splitter.push(new Uint8Array([0x58])), /not a frame channel/);
  assert.throws(() => new MessageSplitter({ preamble: PREAMBLE }).push(new TextEncoder().encode('HTTP')));
});

function fakeReader(chunks, { failWith } = {}) {
  const reader = {
    cancelled: false,
    async read() {
      if (chunks.length) return { done: false, value: chunks.shift() };
      if (failWith) throw failWith;
      return { done: true, value: undefined };
    },
    async cancel() {
      reader.cancelled = true;
    },
  };
  return reader;
}

test('pumpMessages delivers in order and goes on after a throwing handler', async () => {
  const all = frame(bytes(2, 1), bytes(3, 2), bytes(4, 3));
  const delivered = [];
  const errors = [];
  await pumpMessages(
    fakeReader([all.subarray(0, 9), all.subarray(9)]),
    (message) => {
      delivered.push(message.byteLength);
      if (message.byteLength === 2) throw new Error('handler failed');
    },
    (error) => errors.push(error.message),
  );
  assert.deepEqual(delivered, [2, 3, 4]);
  assert.deepEqual(errors, ['handler failed']);
});

test('pumpMessages ends quietly when the connection breaks', async () => {
  const delivered = [];
  await pumpMessages(fakeReader([frame(bytes(2, 1))], { failWith: new TypeError('network error') }), (m) =>
    delivered.push(m.byteLength),
  );
  assert.deepEqual(delivered, [2]);
});

test('pumpMessages cancels a body that is not a frame channel', async () => {
  const reader = fakeReader([new TextEncoder().encode('<html>'), frame(bytes(1, 1))]);
  const delivered = [];
  const errors = [];
  await pumpMessages(reader, (m) => delivered.push(m), (e) => errors.push(e));
  assert.equal(reader.cancelled, true);
  assert.deepEqual(delivered, []);
  assert.equal(errors.length, 1);
});
