// A private test network of three network namespaces, made by the test that
// uses it and gone with it:
//
//   agent ns                 relay ns ("the internet")              viewer ns
//   wan0 10.77.1.2  ==wire==  agent0 10.77.1.1
//                             lo 10.77.0.1 (services: TURN, dev server)
//                             viewer0 10.77.2.1  ----veth----  lan0 10.77.2.2
//
// The relay namespace forwards no packets, so the agent and the viewer reach
// each other only through a relay listening on 10.77.0.1, as two customers
// behind NATs would. The agent's link is an emulated wire (linkwire: delay,
// loss, outage) with the kernel's tbf shaping its rate; the viewer's link is
// a plain veth pair.
//
// Nothing here touches the network the test runs in: each namespace is new
// and linked only to the others. Control traffic (CDP, the dev server's own
// loopback ports) crosses by Unix sockets, never over the emulated links.
//
//   const lab = await createLab();
//   lab.spawn('relay', 'turnserver', [...])     a process inside a namespace
//   await lab.run('agent', 'ip', ['addr'])       a command's output
//   await lab.forward('agent', 'tcp:127.0.0.1:43128', 'tcp:10.77.0.1:43128')
//   const port = await lab.expose('agent', 9222) the namespace's 127.0.0.1:9222 here
//   await lab.shape({ up: { rate: '4mbit' }, delayMs: [40, 40], loss: [0.01, 0.01] })
//   await lab.linkDown(); await lab.linkUp(); await lab.wireStats()
//   await lab.close()
//
// Needs root, nsenter and unshare (util-linux), ip and tc (iproute2), and the
// linkwire program of the build.
import { execFile, spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

import { forward } from './forward.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, '../..');
const buildDir = process.env.PALOMIR_BUILD_DIR || path.join(repoRoot, 'build');
export const LINKWIRE = path.join(buildDir, 'tools/testnet/linkwire');
const FORWARD = path.join(here, 'forward.mjs');

export const ADDRESSES = Object.freeze({
  service: '10.77.0.1', // the relay namespace's public address: TURN and the dev server
  agent: '10.77.1.2',
  agentGateway: '10.77.1.1',
  viewer: '10.77.2.2',
  viewerGateway: '10.77.2.1',
});
export const NAMESPACES = Object.freeze(['agent', 'relay', 'viewer']);

/** Why a lab cannot be made here, or false. */
export function labUnavailable() {
  if (process.getuid?.() !== 0) return 'needs root for network namespaces';
  if (!existsSync(LINKWIRE)) return `missing ${LINKWIRE}`;
  if (!existsSync('/dev/net/tun')) return 'no /dev/net/tun';
  return false;
}

function execFileText(command, args) {
  return new Promise((resolve, reject) => {
    execFile(command, args, { encoding: 'utf8', timeout: 20000 }, (error, stdout, stderr) => {
      if (error) reject(new Error(`${command} ${args.join(' ')}: ${stderr.trim() || error.message}`));
      else resolve(stdout);
    });
  });
}

/**
 * One line in, one line out, in order, over a child's standard streams.
 * Rejects every waiting request when the child ends.
 */
function lineChannel(child, what) {
  const waiting = [];
  let ended = null;
  const lines = createInterface({ input: child.stdout });
  lines.on('line', (line) => waiting.shift()?.resolve(line));
  child.once('exit', (code, signal) => {
    ended = new Error(`${what} ended (${signal ?? code})`);
    for (const w of waiting.splice(0)) w.reject(ended);
  });
  return {
    /** The next line the child prints (e.g. its "ready"). */
    next() {
      if (ended) return Promise.reject(ended);
      return new Promise((resolve, reject) => waiting.push({ resolve, reject }));
    },
    async ask(line) {
      const answer = this.next();
      child.stdin.write(`${line}\n`);
      const text = await answer;
      if (!text.startsWith('ok')) throw new Error(`${what}: ${line}: ${text}`);
      return text.slice(2).trim();
    },
  };
}

export async function createLab({ seed = 1 } = {}) {
  const unavailable = labUnavailable();
  if (unavailable) throw new Error(`no test network: ${unavailable}`);
  const dir = mkdtempSync(path.join(tmpdir(), 'palomir-lab-'));
  const children = [];
  const servers = [];
  const holders = {};
  let closed = false;

  // A child that belongs to the lab: its standard input is our pipe, so it
  // ends when we do even if nobody calls close().
  function own(child) {
    children.push(child);
    child.on('error', () => {});
    return child;
  }

  const nsPath = (name) => {
    if (!holders[name]) throw new Error(`no namespace ${name}`);
    return `/proc/${holders[name].pid}/ns/net`;
  };
  /** The command prefix that runs a program inside namespace `name`. */
  const enter = (name) => ['nsenter', `--net=${nsPath(name)}`, '--'];

  const lab = {
    dir,
    addresses: ADDRESSES,
    nsPath,
    enter,
    /** A process inside namespace `name` (spawn options as for child_process.spawn). */
    spawn(name, command, args = [], options = {}) {
      const [nsenter, ...prefix] = enter(name);
      return own(spawn(nsenter, [...prefix, command, ...args], options));
    },
    /** Runs a command inside namespace `name`; resolves its standard output. */
    run(name, command, args = []) {
      const [nsenter, ...prefix] = enter(name);
      return execFileText(nsenter, [...prefix, command, ...args]);
    },
    /**
     * A script that runs `executable` inside namespace `name` with the
     * arguments it is given (for launchers that take a program path).
     */
    wrapper(name, executable) {
      const file = path.join(dir, `in-${name}-${path.basename(executable)}`);
      writeFileSync(file, `#!/bin/sh\nexec ${enter(name).join(' ')} ${executable} "$@"\n`);
      chmodSync(file, 0o755);
      return file;
    },
    async forward(name, listen, connect) {
      await forwarders[name].ask(`add ${listen} ${connect}`);
    },
    /**
     * Makes port `port` on 127.0.0.1 of namespace `name` reachable at the
     * same port on this process's 127.0.0.1 (through a Unix socket); returns
     * its URL. The same port number keeps URLs that a server builds from the
     * Host header (DevTools' WebSocket address) valid on both sides.
     */
    async expose(name, port) {
      const socket = path.join(dir, `${name}-${port}.sock`);
      await lab.forward(name, `unix:${socket}`, `tcp:127.0.0.1:${port}`);
      servers.push(await forward(`tcp:127.0.0.1:${port}`, `unix:${socket}`));
      return `http://127.0.0.1:${port}`;
    },
    /**
     * A link profile on the agent's side: `up.rate` (agent to relay) and
     * `down.rate` (relay to agent) through tbf, e.g. '4mbit', with `queue`
     * bytes of buffer before the shaper drops; `delayMs` and `loss`, each
     * [up, down], on the wire. Missing parts are taken off.
     */
    async shape({ up = {}, down = {}, delayMs = [0, 0], loss = [0, 0] } = {}) {
      await tbf('agent', 'wan0', up);
      await tbf('relay', 'agent0', down);
      await wire.ask(`delay ${delayMs[0]} ${delayMs[1]}`);
      await wire.ask(`loss ${loss[0]} ${loss[1]}`);
    },
    linkDown: () => wire.ask('link down'),
    linkUp: () => wire.ask('link up'),
    /** The wire's counters: { a_to_b, b_to_a } with a = agent side. */
    wireStats: async () => JSON.parse(await wire.ask('stats')),
    async close() {
      if (closed) return;
      closed = true;
      for (const server of servers) server.shut();
      // Namespaces die with the last process inside them; the wire takes its
      // devices along when it ends.
      const exits = children
        .filter((child) => child.exitCode === null && child.signalCode === null)
        .map((child) => new Promise((resolve) => {
          child.once('exit', resolve);
          const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
          timer.unref();
          child.stdin?.end();
          child.kill('SIGTERM');
        }));
      await Promise.all(exits);
      rmSync(dir, { recursive: true, force: true });
    },
  };

  async function tbf(name, device, { rate, queue = 65536 }) {
    if (!rate) {
      await lab.run(name, 'tc', ['qdisc', 'replace', 'dev', device, 'root', 'pfifo', 'limit', '1000']);
      return;
    }
    // burst: enough for one timer tick at the rate (and at least a packet).
    await lab.run(name, 'tc', ['qdisc', 'replace', 'dev', device, 'root', 'tbf', 'rate', rate, 'burst', '16kb', 'limit', String(queue)]);
  }

  let wire;
  const forwarders = {};
  // Each namespace's set-up as one shell script: one nsenter per step.
  const script = (name, lines) => lab.run(name, 'sh', ['-c', ['set -e', ...lines].join('\n')]);
  // IPv4 only: no router solicitations or other chatter on the links that
  // the tests count packets on.
  const basics = ['for f in all default; do echo 1 > /proc/sys/net/ipv6/conf/$f/disable_ipv6; done', 'ip link set lo up'];
  try {
    await Promise.all(NAMESPACES.map(async (name) => {
      // The namespace lives as long as this holder (or anything started in
      // it); the holder says so once it runs inside it.
      const holder = own(spawn('unshare', ['--net', '--', 'sh', '-c', 'echo made; exec cat'], { stdio: ['pipe', 'pipe', 'inherit'] }));
      holders[name] = holder;
      const made = await lineChannel(holder, `namespace ${name}`).next();
      if (made !== 'made') throw new Error(`namespace ${name}: ${made}`);
    }));

    await Promise.all([
      script('agent', basics),
      script('relay', [
        ...basics,
        'echo 0 > /proc/sys/net/ipv4/ip_forward',
        `ip addr add ${ADDRESSES.service}/32 dev lo`,
        // The viewer's link.
        `ip link add viewer0 type veth peer name lan0 netns ${holders.viewer.pid}`,
        `ip addr add ${ADDRESSES.viewerGateway}/24 dev viewer0`,
        'ip link set viewer0 up',
      ]),
    ]);
    await script('viewer', [
      ...basics,
      `ip addr add ${ADDRESSES.viewer}/24 dev lan0`,
      'ip link set lan0 up',
      `ip route add default via ${ADDRESSES.viewerGateway}`,
    ]);

    // The agent's link: the wire's two TUN devices.
    const wireChild = own(spawn(LINKWIRE, ['--a', `${nsPath('agent')}:wan0`, '--b', `${nsPath('relay')}:agent0`, '--seed', String(seed)], {
      stdio: ['pipe', 'pipe', 'inherit'],
    }));
    wire = lineChannel(wireChild, 'linkwire');
    const ready = await wire.next();
    if (ready !== 'ready') throw new Error(`linkwire: ${ready}`);
    await Promise.all([
      script('agent', [
        `ip addr add ${ADDRESSES.agent} peer ${ADDRESSES.agentGateway} dev wan0`,
        'ip link set wan0 up',
        `ip route add default via ${ADDRESSES.agentGateway} dev wan0`,
      ]),
      script('relay', [`ip addr add ${ADDRESSES.agentGateway} peer ${ADDRESSES.agent} dev agent0`, 'ip link set agent0 up']),
    ]);

    for (const name of NAMESPACES) {
      const child = lab.spawn(name, process.execPath, [FORWARD], { stdio: ['pipe', 'pipe', 'inherit'] });
      forwarders[name] = lineChannel(child, `forwarder in ${name}`);
    }
  } catch (error) {
    await lab.close();
    throw error;
  }
  return lab;
}
