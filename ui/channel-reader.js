// Reads a frame channel's streamed body: a preamble, then each message as a
// 4-byte little-endian length followed by that many bytes. Chunks of the body
// fall anywhere, so a message may span several chunks and a chunk hold several.

/** The bytes every channel body opens with (the shell sends them at once). */
export const PREAMBLE = new TextEncoder().encode('PLCH');

/**
 * Splits body chunks (Uint8Array) into messages (one fresh ArrayBuffer each),
 * after checking the `preamble` bytes; push() throws on a body that does not
 * open with them.
 */
export class MessageSplitter {
  #preamble;
  #preambleSeen = 0;
  #header = new Uint8Array(4);
  #headerFill = 0;
  #message = null; // Uint8Array being filled
  #messageFill = 0;

  constructor({ preamble = new Uint8Array(0) } = {}) {
    this.#preamble = preamble;
  }

  /** Returns the messages that this chunk completes, in order. */
  push(chunk) {
    const done = [];
    let at = 0;
    while (this.#preambleSeen < this.#preamble.length && at < chunk.length) {
      if (chunk[at] !== this.#preamble[this.#preambleSeen]) throw new Error('not a frame channel');
      this.#preambleSeen += 1;
      at += 1;
    }
    while (at < chunk.length) {
      if (this.#message === null) {
        // A whole message inside the chunk: one copy straight out of it.
        if (this.#headerFill === 0 && chunk.length - at >= 4) {
          const length = readLength(chunk, at);
          if (chunk.length - at - 4 >= length) {
            const start = chunk.byteOffset + at + 4;
            done.push(chunk.buffer.slice(start, start + length));
            at += 4 + length;
            continue;
          }
        }
        const take = Math.min(4 - this.#headerFill, chunk.length - at);
        this.#header.set(chunk.subarray(at, at + take), this.#headerFill);
        this.#headerFill += take;
        at += take;
        if (this.#headerFill < 4) break;
        this.#headerFill = 0;
        this.#message = new Uint8Array(readLength(this.#header, 0));
        this.#messageFill = 0;
      }
      // An empty message completes with its header, even at the chunk's end.
      const take = Math.min(this.#message.length - this.#messageFill, chunk.length - at);
      this.#message.set(chunk.subarray(at, at + take), this.#messageFill);
      this.#messageFill += take;
      at += take;
      if (this.#messageFill === this.#message.length) {
        done.push(this.#message.buffer);
        this.#message = null;
      }
    }
    return done;
  }
}

function readLength(bytes, at) {
  return (bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (bytes[at + 3] << 24)) >>> 0;
}

/**
 * Reads `reader` (a body's ReadableStreamDefaultReader) to its end, calling
 * deliver(ArrayBuffer) once per message, in order. A throwing deliver does
 * not stop the stream. Resolves when the body ends or is cancelled.
 */
export async function pumpMessages(reader, deliver, reportError = (error) => console.error(error)) {
  const splitter = new MessageSplitter({ preamble: PREAMBLE });
  for (;;) {
    let result;
    try {
      result = await reader.read();
    } catch {
      return; // cancelled, or the connection broke
    }
    if (result.done) return;
    let messages;
    try {
      messages = splitter.push(result.value);
    } catch (error) {
      reportError(error);
      reader.cancel().catch(() => {});
      return;
    }
    for (const message of messages) {
      try {
        deliver(message);
      } catch (error) {
        reportError(error);
      }
    }
  }
}
