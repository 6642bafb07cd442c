// Second opinion on URL parsing: reads the same hex-encoded lines as url_probe and prints what
// Node's built-in URL makes of each, in url_probe's output form.
import { createInterface } from 'node:readline';

const fromHex = (hex) => Buffer.from(hex, 'hex').toString('utf8');

const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  const [inputHex, baseHex = '-'] = line.split(' ');
  let out;
  try {
    const url = baseHex === '-' ? new URL(fromHex(inputHex)) : new URL(fromHex(inputHex), fromHex(baseHex));
    const href = url.href;
    const hashAt = href.indexOf('#');
    const beforeHash = hashAt < 0 ? href : href.slice(0, hashAt);
    out = {
      ok: true, href, protocol: url.protocol, username: url.username, password: url.password,
      host: url.host, hostname: url.hostname, port: url.port, pathname: url.pathname,
      search: url.search, hash: url.hash, origin: url.origin,
      hasQuery: beforeHash.includes('?'), hasFragment: hashAt >= 0,
    };
  } catch {
    out = { ok: false };
  }
  process.stdout.write(JSON.stringify(out) + '\n');
}
