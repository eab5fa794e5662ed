// The page's server (web/serve.mjs) against requests a visitor, or anyone, may send:
//   node web/test/serve_test.mjs
// Malformed paths are 400 and say nothing more; nothing outside the folder is served, by path or
// by link; links to a folder named in alsoFrom are, and so are the folder's own files.
import { mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { request } from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { startServer } from '../serve.mjs';

let failures = 0, passes = 0;
function check(name, ok, detail = '') {
  console.log(`${ok ? 'ok' : 'not ok'} - ${name}${detail ? ': ' + detail : ''}`);
  if (ok) ++passes;
  else ++failures;
}

// A raw request: the path goes out byte for byte, as a client that does not clean it sends it.
function get(address, rawPath, method = 'GET', headers = {}) {
  const u = new URL(address);
  return new Promise((resolve, reject) => {
    const r = request({ host: u.hostname, port: u.port, path: rawPath, method, headers }, (res) => {
      const body = [];
      res.on('data', (d) => body.push(d));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(body).toString('latin1') }));
    });
    r.on('error', reject);
    r.end();
  });
}

const work = mkdtempSync(path.join(tmpdir(), 'quillmar-serve-'));
try {
  const site = path.join(work, 'site'), built = path.join(work, 'built'), secret = path.join(work, 'secret');
  for (const d of [site, built, secret]) mkdirSync(d);
  writeFileSync(path.join(site, 'index.html'), '<p>page</p>');
  mkdirSync(path.join(site, 'sub'));
  writeFileSync(path.join(site, 'sub', 'a.js'), 'ok');
  writeFileSync(path.join(built, 'quillmar.dat'), 'disk');
  writeFileSync(path.join(secret, 'key'), 'SECRET');
  symlinkSync(path.join(built, 'quillmar.dat'), path.join(site, 'quillmar.dat'));
  symlinkSync(path.join(secret, 'key'), path.join(site, 'key'));
  symlinkSync('/etc/passwd', path.join(site, 'passwd'));
  symlinkSync(secret, path.join(site, 'secrets'));
  symlinkSync(path.join(site, 'sub', 'a.js'), path.join(site, 'inner.js'));

  const server = await startServer(site, 0, { alsoFrom: [built] });
  try {
    const cases = [
      // [path, status, body it must have or null]
      ['/', 200, '<p>page</p>'],
      ['/sub/a.js', 200, 'ok'],
      ['/inner.js', 200, 'ok'],                   // a link that stays inside
      ['/quillmar.dat', 200, 'disk'],             // a link into the folder named in alsoFrom
      ['/key', 404, null],                        // a link out of the folder
      ['/passwd', 404, null],
      ['/secrets/key', 404, null],                // a linked folder outside
      ['/../secret/key', 404, null],
      ['/%2e%2e/secret/key', 404, null],  // traversal: normalised to a path inside
      ['/sub/..%2f..%2fsecret%2fkey', 404, null],
      ['/%', 400, null],                          // malformed escapes
      ['/%E0%A4%A', 400, null],
      ['/%zz', 400, null],
      ['/a%00b', 400, null],
      ['/missing.js', 404, null],
    ];
    for (const [p, status, body] of cases) {
      const r = await get(server.address, p);
      const clean = !/SECRET|root:|Error|at |\/tmp|node:/.test(r.body);
      check(`GET ${p}: ${status}`, r.status === status && (body === null || r.body === body) && clean,
            `${r.status} ${JSON.stringify(r.body.slice(0, 80))}`);
    }
    const post = await get(server.address, '/', 'POST');
    check('POST: 405', post.status === 405, String(post.status));
    // A copy the browser has is only checked: 304 while the file is unchanged, the file once it is not.
    const later = new Date(Date.now() + 60000).toUTCString(), earlier = new Date(0).toUTCString();
    const kept = await get(server.address, '/sub/a.js', 'GET', { 'If-Modified-Since': later });
    const changed = await get(server.address, '/sub/a.js', 'GET', { 'If-Modified-Since': earlier });
    check('If-Modified-Since: 304 when unchanged, 200 when changed', kept.status === 304 && kept.body === '' &&
          changed.status === 200 && changed.body === 'ok', `${kept.status}, ${changed.status}`);
  } finally {
    await server.close();
  }
} catch (err) {
  check('the server tests run', false, err.message);
} finally {
  rmSync(work, { recursive: true, force: true });
}
console.log(`serve: ${passes} passed, ${failures} failed`);
process.exit(failures ? 1 : 0);
