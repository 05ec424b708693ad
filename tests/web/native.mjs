// What the page's tests share, whichever browser they drive: the built page
// served on 127.0.0.1, the native cdf run on the same archives, and the
// comparison of the page's listing with `cdf list --json`.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

// Serves the folder `site` on a free port of 127.0.0.1: {server, base}.
export function serve(site) {
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.wasm': 'application/wasm' };
  const server = http.createServer((req, res) => {
    const file = path.join(site, decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/\/$/, '/index.html'));
    if (!file.startsWith(site) || !fs.existsSync(file)) { res.writeHead(404); res.end(); return; }
    res.writeHead(200, { 'content-type': types[path.extname(file)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => {
    resolve({ server, base: `http://127.0.0.1:${server.address().port}/` });
  }));
}

// The native cdf (`cdf`, its path) with `args`: status, stdout as text, raw.
export function runCdf(cdf, ...args) {
  const r = spawnSync(cdf, args, { encoding: 'buffer', maxBuffer: 1 << 30, env: { ...process.env, LC_ALL: 'C.UTF-8' } });
  return { status: r.status, stdout: r.stdout.toString('utf8'), stderr: r.stderr.toString('utf8'), raw: r.stdout };
}

export function cdfList(cdf, archive, ...names) {
  return JSON.parse(runCdf(cdf, 'list', '--json', archive, ...names).stdout);
}

// The page's listing (window.cdfPageListing()) against `cdf list --json`.
export function expectListingEqual(listing, expected) {
  assert.equal(listing.entries.length, expected.length);
  const got = listing.entries.map((e) => ({
    index: e.index, name: e.name, offset: e.offset, size: e.size, in_archive: e.in_archive,
    // A name's own refusals (20-28) are those of extraction; data outside
    // the archive (16) is in_archive's.
    extractable: !(e.refusal >= 20 && e.refusal <= 28),
  }));
  const want = expected.map((e) => ({
    index: e.index, name: e.name, offset: e.offset, size: e.size, in_archive: e.in_archive, extractable: e.extractable,
  }));
  assert.deepEqual(got, want);
}
