// Keeps the page's files, so that once loaded the page works without a
// network. The page sends nothing anywhere; this worker only answers the
// page's own requests for its files from the cache, refreshing the cache
// from the server where it answers.
const CACHE = 'cdf-page-1';
const FILES = ['./', 'index.html', 'page.js', 'worker.js', 'style.css', 'cdfweb.js', 'cdfweb.wasm'];

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(CACHE).then((cache) => cache.addAll(FILES)).then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => {
  event.waitUntil(caches.keys()
    .then((keys) => Promise.all(keys.filter((k) => k !== CACHE).map((k) => caches.delete(k))))
    .then(() => self.clients.claim()));
});

// The network first, so that a new build is seen at once; the cache when
// the network does not answer.
self.addEventListener('fetch', (event) => {
  if (event.request.method !== 'GET' || new URL(event.request.url).origin !== location.origin) return;
  event.respondWith(fetch(event.request)
    .then((response) => {
      if (response.ok) {
        const copy = response.clone();
        caches.open(CACHE).then((cache) => cache.put(event.request, copy));
      }
      return response;
    })
    .catch(() => caches.match(event.request, { ignoreSearch: true })));
});
