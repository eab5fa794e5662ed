// Serves the page's folder on 127.0.0.1, as any static web server would: the files as they
// are, compressed with gzip when the browser takes it, nothing outside the folder.
//   node web/serve.mjs SITE_DIR [PORT]      (PORT 0 or none: any free one; prints the address)
// The tests import startServer() and read the address from it.
import { createServer } from 'node:http';
import { readFile, stat } from 'node:fs/promises';
import { gzipSync } from 'node:zlib';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const kTypes = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8', '.wasm': 'application/wasm', '.png': 'image/png', '.json': 'application/json',
};

export function startServer(root, port = 0) {
  const folder = path.resolve(root);
  const compressed = new Map();  // path -> { mtimeMs, body }
  const server = createServer(async (request, response) => {
    try {
      if (request.method !== 'GET' && request.method !== 'HEAD') {
        response.writeHead(405, { Allow: 'GET, HEAD' }).end();
        return;
      }
      let name = decodeURIComponent(new URL(request.url, 'http://127.0.0.1').pathname);
      if (name.endsWith('/')) name += 'index.html';
      const file = path.resolve(folder, '.' + path.posix.normalize(name));
      if (file !== folder && !file.startsWith(folder + path.sep)) {
        response.writeHead(403).end();
        return;
      }
      const info = await stat(file).catch(() => null);
      if (!info || !info.isFile()) {
        response.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found: ' + name + '\n');
        return;
      }
      const headers = {
        'Content-Type': kTypes[path.extname(file)] || 'application/octet-stream',
        'Cache-Control': 'no-cache',
        'Last-Modified': info.mtime.toUTCString(),
        Vary: 'Accept-Encoding',
      };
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
      response.writeHead(200, headers);
      response.end(request.method === 'HEAD' ? undefined : body);
    } catch (err) {
      response.writeHead(500, { 'Content-Type': 'text/plain' }).end(String(err) + '\n');
    }
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => {
      const address = `http://127.0.0.1:${server.address().port}/`;
      resolve({ server, address, close: () => new Promise((done) => server.close(done)) });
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
