// The test network itself: who can reach whom, and what the agent's link
// does to packets (delay, loss, outage, rate). The session tests rely on each.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';

import { ADDRESSES, createLab, labUnavailable } from '../../tools/testnet/lab.mjs';
import { waitFor } from '../e2e/support/agent.js';

const PROBE = fileURLToPath(new URL('./support/probe.mjs', import.meta.url));
const skip = labUnavailable();

let lab;
before(async () => {
  if (!skip) lab = await createLab({ seed: 7 });
}, { timeout: 240000 });
after(async () => {
  await lab?.close();
}, { timeout: 90000 });

/** Runs a probe inside a namespace and resolves its JSON line. */
async function probe(ns, ...args) {
  const out = await lab.run(ns, process.execPath, [PROBE, ...args.map(String)]);
  return JSON.parse(out.trim().split('\n').at(-1));
}

/** A probe server inside a namespace, ready to take traffic; its lines as JSON. */
async function server(ns, ...args) {
  const child = lab.spawn(ns, process.execPath, [PROBE, ...args.map(String)], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  const waiting = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    const value = JSON.parse(line);
    if (waiting.length) waiting.shift()(value);
    else lines.push(value);
  });
  const next = () => (lines.length ? Promise.resolve(lines.shift()) : new Promise((resolve) => waiting.push(resolve)));
  assert.deepEqual(await next(), { ready: true });
  return { next, stop: () => child.stdin.end() };
}

/** The relay namespace's count of packets it dropped for want of a route it may use. */
async function relayAddressErrors() {
  const snmp = (await lab.run('relay', 'cat', ['/proc/net/snmp'])).split('\n').filter((line) => line.startsWith('Ip:'));
  const names = snmp[0].split(/\s+/);
  return Number(snmp[1].split(/\s+/)[names.indexOf('InAddrErrors')]);
}

test('the peers reach the relay namespace, never each other', { skip, timeout: 60000 }, async () => {
  const sinks = [await server('relay', 'tcp-sink', ADDRESSES.service, 9000), await server('relay', 'tcp-sink', ADDRESSES.agentGateway, 9000)];
  try {
    assert.deepEqual(await probe('agent', 'tcp-connect', ADDRESSES.service, 9000), { ok: true });
    assert.deepEqual(await probe('viewer', 'tcp-connect', ADDRESSES.service, 9000), { ok: true });
    // The viewer reaches the relay namespace's side of the agent's link too,
    // as a peer reaches a TURN server's other addresses.
    assert.deepEqual(await probe('viewer', 'tcp-connect', ADDRESSES.agentGateway, 9000), { ok: true });

    // Packets for the other peer reach the relay namespace, which forwards
    // nothing and drops each one silently (as a NAT drops what nobody asked for).
    for (const [from, to] of [['agent', ADDRESSES.viewer], ['viewer', ADDRESSES.agent]]) {
      const dropped = await relayAddressErrors();
      const wire = await lab.wireStats();
      await probe(from, 'udp-send', to, 9001, 40);
      await waitFor(async () => (await relayAddressErrors()) - dropped >= 40, { interval: 20, what: `the relay to drop ${from}'s datagrams` });
      assert.equal((await lab.wireStats()).b_to_a.passed, wire.b_to_a.passed, `nothing from ${from} went on to the agent`);
    }
  } finally {
    for (const sink of sinks) sink.stop();
  }
});

test('the wire delays each direction by its own amount', { skip, timeout: 60000 }, async () => {
  const echo = await server('relay', 'udp-echo', ADDRESSES.service, 7000);
  try {
    // The set delay is a floor for every packet; the quickest of ten comes
    // close to it however busy the machine is.
    for (const delayMs of [[0, 0], [40, 40], [150, 50]]) {
      await lab.shape({ delayMs });
      const { sent, rtts, ups, downs } = await probe('agent', 'udp-ping', ADDRESSES.service, 7000, 10, 20);
      assert.equal(rtts.length, sent, `${delayMs}: every ping came back`);
      for (const [what, times, floor] of [['up', ups, delayMs[0]], ['down', downs, delayMs[1]]]) {
        const quickest = Math.min(...times);
        assert.ok(quickest >= floor - 1, `${delayMs} ${what}: quickest ${quickest.toFixed(1)} ms`);
        assert.ok(quickest < floor + 40, `${delayMs} ${what}: quickest ${quickest.toFixed(1)} ms`);
      }
    }
  } finally {
    echo.stop();
    await lab.shape({});
  }
});

test('loss drops the set share of one direction only', { skip, timeout: 60000 }, async () => {
  await lab.shape({ loss: [0.2, 0] });
  try {
    const before = await lab.wireStats();
    // In batches well below the TUN device's queue (500): a burst the wire
    // is too busy to read would be dropped by the kernel, unseen by the wire.
    let sent = 0;
    let after;
    for (let batch = 0; batch < 8; batch += 1) {
      sent += (await probe('agent', 'udp-send', ADDRESSES.service, 7001, 250)).sent;
      after = await waitFor(async () => {
        const s = await lab.wireStats();
        const seen = s.a_to_b.passed + s.a_to_b.lost - before.a_to_b.passed - before.a_to_b.lost;
        return seen >= sent ? s : null;
      }, { interval: 20, what: 'the wire to take every datagram' });
    }
    const lost = after.a_to_b.lost - before.a_to_b.lost;
    assert.ok(lost > 0.16 * sent && lost < 0.24 * sent, `lost ${lost} of ${sent}`);
    assert.equal(after.b_to_a.lost, before.b_to_a.lost, 'nothing lost the other way');
  } finally {
    await lab.shape({});
  }
});

test('a link that is down carries nothing either way, and carries again once up', { skip, timeout: 60000 }, async () => {
  const echo = await server('relay', 'udp-echo', ADDRESSES.service, 7002);
  try {
    await lab.linkDown();
    const before = await lab.wireStats();
    await probe('agent', 'udp-send', ADDRESSES.service, 7002, 50);
    await waitFor(async () => (await lab.wireStats()).a_to_b.cut - before.a_to_b.cut >= 50, { interval: 20, what: 'the cut datagrams' });
    const during = await lab.wireStats();
    assert.equal(during.a_to_b.passed, before.a_to_b.passed, 'nothing passed while down');
    assert.equal(during.b_to_a.passed, before.b_to_a.passed);

    await lab.linkUp();
    const { sent, rtts } = await probe('agent', 'udp-ping', ADDRESSES.service, 7002, 5, 10);
    assert.equal(rtts.length, sent, 'the echo answers again');
  } finally {
    echo.stop();
  }
});

test('tbf holds the agent\'s upload to the profile\'s rate', { skip, timeout: 90000 }, async () => {
  const sink = await server('relay', 'tcp-sink', ADDRESSES.service, 9100);
  try {
    await lab.shape({ up: { rate: '4mbit' } });
    await probe('agent', 'tcp-blast', ADDRESSES.service, 9100, 3);
    const { bytes, ms } = await sink.next();
    const mbits = (bytes * 8) / (ms * 1000);
    // The ceiling is the point; the floor only shows data flowed.
    assert.ok(mbits < 4.4, `${mbits.toFixed(2)} Mbit/s through a 4 Mbit/s shaper`);
    assert.ok(mbits > 1.5, `${mbits.toFixed(2)} Mbit/s`);
  } finally {
    sink.stop();
    await lab.shape({});
  }
});
