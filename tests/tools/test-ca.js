// A certificate authority made by the test with openssl, and server
// certificates it signs. Nothing here is trusted anywhere but where a test
// hands the CA file (or its NSS database) to a client of its own.
//
//   const ca = makeTestCa(dir);                       // ca.cert: PEM file
//   const leaf = ca.issue('server', { names: ['IP:127.0.0.1', 'DNS:localhost'] });
//   leaf.cert, leaf.key                               // PEM files
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';

const openssl = (args) => execFileSync('openssl', args, { stdio: ['ignore', 'pipe', 'pipe'], timeout: 30000 });
const EC = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256'];

export function makeTestCa(dir, name = 'ca') {
  const cert = path.join(dir, `${name}.pem`);
  const key = path.join(dir, `${name}.key`);
  openssl(['req', '-x509', ...EC, '-nodes', '-keyout', key, '-out', cert, '-days', '2', '-subj', `/CN=Palomir test CA ${name}`,
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign']);
  return {
    cert,
    key,
    pem: readFileSync(cert, 'utf8'),
    /** A server certificate for `names` (openssl subjectAltName entries); `days` -1 makes one that has expired. */
    issue(leafName, { names = ['IP:127.0.0.1', 'DNS:localhost'], days = 2 } = {}) {
      const leafKey = path.join(dir, `${leafName}.key`);
      const leafCert = path.join(dir, `${leafName}.pem`);
      const csr = path.join(dir, `${leafName}.csr`);
      const ext = path.join(dir, `${leafName}.ext`);
      writeFileSync(ext, `subjectAltName=${names.join(',')}\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n`);
      openssl(['req', ...EC, '-nodes', '-keyout', leafKey, '-out', csr, '-subj', `/CN=${leafName}`]);
      openssl(['x509', '-req', '-in', csr, '-CA', cert, '-CAkey', key, '-out', leafCert, '-days', String(days), '-extfile', ext]);
      return { cert: leafCert, key: leafKey, pem: readFileSync(leafCert, 'utf8') };
    },
  };
}

/** The SHA-256 of a certificate's public key, base64: what --ignore-certificate-errors-spki-list takes. */
export function spkiHash(certFile) {
  const pub = openssl(['x509', '-in', certFile, '-noout', '-pubkey']);
  const der = execFileSync('openssl', ['pkey', '-pubin', '-outform', 'der'], { input: pub, timeout: 30000 });
  return execFileSync('openssl', ['dgst', '-sha256', '-binary'], { input: der, timeout: 30000 }).toString('base64');
}
