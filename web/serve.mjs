// Serves the page's folder on 127.0.0.1, as any static web server would: the files as they
// are, compressed with gzip when the browser takes it, nothing outside the folder (a symbolic
// link is followed only where it stays inside). A request it cannot read is answered 400, a
// fault of its own 500, and no answer tells what lies behind it.
//   node web/serve.mjs SITE_DIR [PORT]      (PORT 0 or none: any free one; prints the address)
// The tests import startServer() and read the address from it; a test site made of links into
// the built site names that folder in `alsoFrom`; `isolate` adds the headers that make the page
// isolated across origins from its first load (as its service worker does from the second).
import { createServer } from 'node:http';
import { readFile, realpath, stat } from 'node:fs/promises';
import { gzipSync } from 'node:zlib';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const kTypes = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8', '.wasm': 'application/wasm', '.png': 'image/png', '.json': 'application/json',
  '.webmanifest': 'application/manifest+json', '.svg': 'image/svg+xml',
};

const inside = (file, folder) => file === folder || file.startsWith(folder + path.sep);

// The path of the request, decoded; null when it is not one (a bad percent-escape, a NUL).
function requestPath(url) {
  let name;
  try {
    name = decodeURIComponent(new URL(url, 'http://127.0.0.1').pathname);
  } catch {
    return null;
  }
  return name.includes('\0') ? null : name;
}

function answer(response, status, text, headers = {}) {
  response.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8', ...headers }).end(text + '\n');
}

export function startServer(root, port = 0, { alsoFrom = [], isolate = false } = {}) {
  const folder = path.resolve(root);
  const compressed = new Map();  // real path -> { mtimeMs, body }
  let places = null;             // the real paths a file may lie under
  const sent = { bytes: 0 };     // bodies sent so far, as they went over the wire
  const server = createServer(async (request, response) => {
    try {
      if (request.method !== 'GET' && request.method !== 'HEAD') {
        answer(response, 405, 'method not allowed', { Allow: 'GET, HEAD' });
        return;
      }
      let name = requestPath(request.url);
      if (name === null) {
        answer(response, 400, 'bad request');
        return;
      }
      if (name.endsWith('/')) name += 'index.html';
      const asked = path.resolve(folder, '.' + path.posix.normalize(name));
      if (!inside(asked, folder)) {
        answer(response, 403, 'forbidden');
        return;
      }
      places ??= await Promise.all([folder, ...alsoFrom].map((f) => realpath(path.resolve(f)).catch(() => null)));
      // Where it really is, links followed: served only from inside the folder.
      const file = await realpath(asked).catch(() => null);
      const info = file && places.some((p) => p && inside(file, p)) ? await stat(file).catch(() => null) : null;
      if (!info || !info.isFile()) {
        answer(response, 404, 'not found');
        return;
      }
      // Unchanged since the copy the browser has: it keeps that (the time has whole seconds).
      const since = Date.parse(request.headers['if-modified-since'] || '');
      if (since && Math.floor(info.mtimeMs / 1000) * 1000 <= since) {
        response.writeHead(304, { 'Last-Modified': info.mtime.toUTCString(), 'Cache-Control': 'no-cache' }).end();
        return;
      }
      const headers = {
        'Content-Type': kTypes[path.extname(file)] || 'application/octet-stream',
        'Cache-Control': 'no-cache',
        'Last-Modified': info.mtime.toUTCString(),
        Vary: 'Accept-Encoding',
      };
      if (isolate) {
        headers['Cross-Origin-Opener-Policy'] = 'same-origin';
        headers['Cross-Origin-Embedder-Policy'] = 'require-corp';
        headers['Cross-Origin-Resource-Policy'] = 'same-origin';
      }
      let body;
      if (/\bgzip\b/.test(request.headers['accept-encoding'] || '')) {
        let entry = compressed.get(file);
        if (!entry || entry.mtimeMs !== info.mtimeMs) {
          entry = { mtimeMs: info.mtimeMs, body: gzipSync(await readFile(file), { level: 6 }) };
          compressed.set(file, entry);
        }
        body = entry.body;
        headers['Content-Encoding'] = 'gzip';
      } else {
        body = await readFile(file);
      }
      headers['Content-Length'] = body.length;
      if (request.method !== 'HEAD') sent.bytes += body.length;
      response.writeHead(200, headers);
      response.end(request.method === 'HEAD' ? undefined : body);
    } catch (err) {
      console.error(`serve: ${request.url}: ${err.message}`);  // the reason stays here
      if (!response.headersSent) answer(response, 500, 'internal error');
      else response.destroy();
    }
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => {
      const address = `http://127.0.0.1:${server.address().port}/`;
      const close = () => new Promise((done) => {
        server.close(done);
        server.closeAllConnections();  // kept-alive ones too: the server is gone at once
      });
      resolve({ server, address, close, sentBytes: () => sent.bytes });
    });
  });
}

if (import.meta.url === pathToFileURL(process.argv[1] || '').href) {
  const [root, port] = process.argv.slice(2);
  if (!root) {
    console.error('usage: node web/serve.mjs SITE_DIR [PORT]');
    process.exit(2);
  }
  const info = await stat(path.join(root, 'index.html')).catch(() => null);
  if (!info) {
    console.error(`serve: ${path.join(root, 'index.html')} is missing (make web builds the page)`);
    process.exit(1);
  }
  try {
    const { address } = await startServer(root, Number(port || 0));
    console.log(`The disk's page is at ${address} (Ctrl+C stops the server)`);
  } catch (err) {
    console.error(`serve: cannot listen on 127.0.0.1:${port || 0}: ${err.message}`);
    process.exit(1);
  }
}
