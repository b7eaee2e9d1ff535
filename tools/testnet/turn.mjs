// coturn in the lab's relay namespace, with the TURN REST scheme: it accepts
// any user name "<expiry>:<id>" whose password is base64(HMAC-SHA1(secret,
// user name)) and whose expiry has not passed, so the dev server can hand out
// credentials without telling the relay.
//
//   const turn = await startTurn(lab);        // listening on 10.77.0.1:3478
//   devserver --turn-secret turn.secret --turn-url turn.url ...
//   turn.log()                                 what coturn printed
//   await turn.stop()
import { randomBytes } from 'node:crypto';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { createInterface } from 'node:readline';

import { ADDRESSES } from './lab.mjs';

export const TURNSERVER = '/usr/bin/turnserver';
export const TURN_PORT = 3478;

export async function startTurn(lab, { secret = randomBytes(18).toString('base64url'), realm = 'palomir.test', timeoutMs = 20000 } = {}) {
  if (!existsSync(TURNSERVER)) throw new Error(`missing ${TURNSERVER} (Debian package coturn)`);
  const ip = ADDRESSES.service;
  const child = lab.spawn('relay', TURNSERVER, [
    '-n', // no configuration file: everything is here
    '--listening-ip', ip,
    '--relay-ip', ip,
    '--listening-port', String(TURN_PORT),
    '--min-port', '40000',
    '--max-port', '40999',
    '--use-auth-secret',
    '--static-auth-secret', secret,
    '--realm', realm,
    '--fingerprint',
    '--no-tls',
    '--no-dtls',
    '--no-cli',
    '--no-software-attribute',
    '--no-rfc5780',
    '--no-stun-backward-compatibility',
    '--userdb', path.join(lab.dir, 'turndb'),
    '--pidfile', path.join(lab.dir, 'turnserver.pid'),
    '--log-file', 'stdout',
    '--simple-log',
    '--verbose', // names its listeners (the sign that it is ready) and each allocation
  ], { stdio: ['pipe', 'pipe', 'pipe'] });
  const lines = [];
  const listening = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`coturn did not listen within ${timeoutMs} ms:\n${lines.join('\n')}`)), timeoutMs);
    for (const stream of [child.stdout, child.stderr]) {
      createInterface({ input: stream }).on('line', (line) => {
        lines.push(line);
        if (lines.length > 5000) lines.splice(0, 1000);
        if (new RegExp(`UDP listener opened on\\s*:\\s*${ip.replace(/\./g, '\\.')}:${TURN_PORT}`).test(line)) {
          clearTimeout(timer);
          resolve();
        }
      });
    }
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`coturn exited (${signal ?? code}):\n${lines.join('\n')}`));
    });
  });
  await listening;
  return {
    secret,
    realm,
    url: `turn:${ip}:${TURN_PORT}?transport=udp`,
    log: () => lines.join('\n'),
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
    },
  };
}
