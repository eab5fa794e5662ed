// The page's service worker: every file of the site comes from the network when it can (so a
// new build shows at once) and from Cache Storage when it cannot, so the disk plays offline
// after a first visit. It caches the whole disk when it installs, songs not played yet too.
// Its answers carry the headers that make the page cross-origin isolated, which a plain static
// server does not send.
'use strict';

const kCache = 'quillmar';
const kFiles = ['./', 'index.html', 'page.js', 'page.css', 'audio-worklet.js', 'worker.js', 'manifest.webmanifest', 'icon.svg',
                'quillmar.js', 'quillmar.wasm', 'quillmar.dat', 'quillmar.xm', 'youreyes.xm', 'eastern.xm', 'onthengt.xm',
                'weeping.xm', 'shadows.xm', 'images.xm'];
const kIsolation = {
  'Cross-Origin-Opener-Policy': 'same-origin',
  'Cross-Origin-Embedder-Policy': 'require-corp',
  'Cross-Origin-Resource-Policy': 'same-origin',
};

// Files this worker has just fetched into its cache: the page's first ask of each is answered from
// there, not fetched a second time.
const fresh = new Set();

// Each file on its own: one that does not come now is cached when the page next fetches it.
async function cacheAll() {
  const cache = await caches.open(kCache);
  await Promise.allSettled(kFiles.map(async (f) => {
    const response = await fetch(f, { cache: 'no-cache' });  // what the page has fetched already is only checked
    if (!response.ok) return;
    await cache.put(f, response);
    fresh.add(new URL(f, self.location.href).href);
  }));
}

self.addEventListener('install', (event) => {
  event.waitUntil(cacheAll().then(() => self.skipWaiting()));
});
self.addEventListener('activate', (event) => event.waitUntil(self.clients.claim()));

function isolated(response) {
  const headers = new Headers(response.headers);
  for (const [k, v] of Object.entries(kIsolation)) headers.set(k, v);
  headers.delete('Content-Encoding');  // the body is decoded already
  headers.delete('Content-Length');
  return new Response(response.body, { status: response.status, statusText: response.statusText, headers });
}

async function answer(request) {
  const cache = await caches.open(kCache);
  if (fresh.delete(request.url)) {
    const kept = await cache.match(request.url);
    if (kept) return isolated(kept);
  }
  try {
    const response = await fetch(request.url, { cache: 'no-cache', credentials: 'same-origin', signal: request.signal });
    if (response.ok) await cache.put(request.url, response.clone());
    return isolated(response);
  } catch (err) {
    const kept = await cache.match(request.url, { ignoreSearch: true });
    if (kept) return isolated(kept);
    throw err;
  }
}

self.addEventListener('fetch', (event) => {
  const request = event.request;
  if (request.method !== 'GET' || new URL(request.url).origin !== self.location.origin) return;
  event.respondWith(answer(request));
});

// The page asks how many of the disk's files are not cached yet.
self.addEventListener('message', (event) => {
  if (!event.data || event.data.type !== 'missing?') return;
  event.waitUntil(caches.open(kCache).then(async (cache) => {
    const there = await Promise.all(kFiles.map((f) => cache.match(f)));
    event.ports[0].postMessage(there.filter((r) => !r).length);
  }));
});
