// A WebSocket proxy between the agent and the dev server (loopback only)
// that holds the agent's messages back, as a slow network would, until the
// test releases them, and lets the test speak to the agent as the server.
//
//   const proxy = await startSignalingProxy({ port: 43128, target: 'ws://127.0.0.1:43138/ws' });
//   proxy.hold();                          // the agent's messages wait from now on
//   await proxy.fromAgent((m) => m.type === 'approve');
//   proxy.release();                       // ... and leave in order
//   await proxy.barrier();                 // the server has handled all of them
//   proxy.toAgentRaw('{"type":"peer_ready"}');
//   proxy.sent / proxy.received / proxy.origins
//   await proxy.stop();
import WebSocket, { WebSocketServer } from 'ws';

const BARRIER = '{"type":"barrier"}';
const BARRIER_ANSWER = '알 수 없는 메시지입니다: barrier';

export async function startSignalingProxy({ port, target }) {
  const server = new WebSocketServer({ host: '127.0.0.1', port });
  await new Promise((resolve, reject) => {
    server.once('listening', resolve);
    server.once('error', reject);
  });

  const sent = []; // the agent's messages, parsed, in the order it sent them
  const received = []; // the server's messages to the agent, parsed
  const origins = [];
  const waiters = [];
  const barriers = [];
  let held = null; // messages held back while holding
  let link = null;

  const parse = (text) => {
    try {
      return JSON.parse(text);
    } catch {
      return { unparsed: text };
    }
  };
  const wake = () => {
    for (const w of [...waiters]) {
      const found = w.list.slice(w.from).find(w.match);
      if (found) {
        waiters.splice(waiters.indexOf(w), 1);
        w.resolve(found);
      }
    }
  };

  server.on('connection', (agent, request) => {
    origins.push(request.headers.origin);
    const upstream = new WebSocket(target, request.headers.origin ? { origin: request.headers.origin } : {});
    const early = [];
    const current = { agent, upstream, toServer: (text) => (upstream.readyState === WebSocket.OPEN ? upstream.send(text) : early.push(text)) };
    link = current;
    upstream.on('open', () => {
      for (const text of early.splice(0)) upstream.send(text);
    });
    agent.on('message', (data) => {
      const text = String(data);
      sent.push(parse(text));
      wake();
      if (held) held.push(text);
      else current.toServer(text);
    });
    upstream.on('message', (data) => {
      const text = String(data);
      const message = parse(text);
      if (message.type === 'error' && message.message === BARRIER_ANSWER && barriers.length) {
        barriers.shift()();
        return;
      }
      received.push(message);
      wake();
      agent.send(text);
    });
    agent.on('close', () => upstream.close());
    upstream.on('close', () => agent.close());
    agent.on('error', () => {});
    upstream.on('error', () => {});
  });

  const waitIn = (list, match, { timeout = 15000, from = 0 } = {}) =>
    new Promise((resolve, reject) => {
      const w = { list, match, from, resolve };
      const timer = setTimeout(() => {
        waiters.splice(waiters.indexOf(w), 1);
        reject(new Error(`the proxy saw no such message: ${match}`));
      }, timeout);
      w.resolve = (m) => {
        clearTimeout(timer);
        resolve(m);
      };
      waiters.push(w);
      wake();
    });

  return {
    sent,
    received,
    origins,
    hold() {
      held ??= [];
    },
    release() {
      const pending = held ?? [];
      held = null;
      for (const text of pending) link.toServer(text);
    },
    /** The first message of the agent (from index `from` on) that matches. */
    fromAgent: (match, options) => waitIn(sent, match, options),
    /** The first message of the server to the agent (from index `from` on) that matches. */
    toAgent: (match, options) => waitIn(received, match, options),
    /** Speaks to the agent as the server would. */
    toAgentRaw(text) {
      link.agent.send(text);
    },
    /** Resolves once the server has handled everything the proxy passed on so far. */
    barrier(timeout = 15000) {
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error('the server did not answer the barrier')), timeout);
        barriers.push(() => {
          clearTimeout(timer);
          resolve();
        });
        link.toServer(BARRIER);
      });
    },
    async stop() {
      for (const client of server.clients) client.terminate();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
