// The browser page beside its references, by turns (medians of ROUNDS):
//   1. listing 100,000 entries: the page (File chosen to grid filled, and
//      the worker's open + list alone) against native `cdf list --json`;
//   2. all 100,000 entries of 64 bytes as one zip, clicked to saved;
//   3. a 1 GiB entry saved by the page's "Download entry", and as a zip,
//      against the browser's own download of a File.slice of the same bytes;
//   (4. the page's memory with a 4 GiB - 1 archive, step by step in both
//      browsers, is bench/web_memory.mjs, which bench/web-run runs after.)
// Run as bench/web-run (which builds what it needs); prints a Markdown table.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const here = path.dirname(new URL(import.meta.url).pathname);
const require = createRequire(path.join(here, '../tests/web/package.json'));
const { chromium } = require('playwright-core');
const { archiveBytes } = await import(path.join(here, '../tests/web/archives.mjs'));

const site = process.env.CDF_WEB_SITE;
const cdf = process.env.CDF_TOOL;
const ROUNDS = Number(process.env.ROUNDS || 5);
const CASES = (process.env.CASES || '123').split('');
const work = fs.mkdtempSync(path.join(process.env.BENCH_DIR || os.tmpdir(), 'cdf-web-bench-'));

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const ms = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;

// ---- inputs ----
const many = [];
for (let i = 0; i < 100_000; i++) many.push({ name: `F${String(i).padStart(6, '0')}.BIN`, data: Buffer.alloc(64, i % 251) });
const manyPath = path.join(work, 'many.cdf');
fs.writeFileSync(manyPath, archiveBytes(many));

const GIB = 1 << 30;
const onePath = path.join(work, 'one.cdf');
{
  const head = archiveBytes([{ name: 'ONE.BIN', offset: 8 + 34, size: GIB }]);
  const fd = fs.openSync(onePath, 'w');
  fs.writeSync(fd, head);
  const block = Buffer.alloc(8 << 20);
  for (let i = 0; i < block.length; i++) block[i] = (i * 7 + (i >> 12)) & 0xFF;
  for (let at = 0; at < GIB; at += block.length) fs.writeSync(fd, block, 0, block.length, head.length + at);
  fs.closeSync(fd);
}

// ---- the page ----
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.wasm': 'application/wasm' };
const server = http.createServer((req, res) => {
  const file = path.join(site, new URL(req.url, 'http://x').pathname.replace(/\/$/, '/index.html'));
  if (!fs.existsSync(file)) { res.writeHead(404); res.end(); return; }
  res.writeHead(200, { 'content-type': types[path.extname(file)] || 'application/octet-stream' });
  fs.createReadStream(file).pipe(res);
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const base = `http://127.0.0.1:${server.address().port}/`;
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
  downloadsPath: work,
});

async function newPage() {
  const context = await browser.newContext({ acceptDownloads: true });
  const page = await context.newPage();
  await page.setViewportSize({ width: 1200, height: 900 });
  await page.goto(base);
  await page.waitForSelector('body[data-ready=true]');
  return page;
}

async function open(page, file) {
  const t0 = process.hrtime.bigint();
  await page.setInputFiles('#open-input', file);
  await page.waitForSelector('#grid-rows .r');
  const wall = ms(t0);
  const own = Number((await page.textContent('#status')).match(/listed in (\d+) ms/)[1]);
  return { wall, own };
}

async function saved(page, action) {
  const t0 = process.hrtime.bigint();
  const [d] = await Promise.all([page.waitForEvent('download', { timeout: 600_000 }), action()]);
  const file = await d.path();
  const t = ms(t0);
  const size = fs.statSync(file).size;
  await d.delete();
  return { t, size };
}

const rows = [];
const load = () => os.loadavg().map((x) => x.toFixed(1)).join(' ');

// 1. listing
if (CASES.includes('1')) {
  const native = [], wall = [], inWorker = [], warm = [];
  for (let r = 0; r < ROUNDS; r++) {
    const t0 = process.hrtime.bigint();
    const out = spawnSync(cdf, ['list', '--json', manyPath], { stdio: ['ignore', 'ignore', 'inherit'] });
    native.push(ms(t0));
    if (out.status !== 0) throw new Error('cdf list failed');
    const page = await newPage();
    const o = await open(page, manyPath);
    wall.push(o.wall);
    inWorker.push(o.own);
    await page.setInputFiles('#open-input', manyPath); // again, the module warm
    await page.waitForFunction(() => document.querySelectorAll('[role=tab]').length === 3);
    warm.push(Number((await page.textContent('#status')).match(/listed in (\d+) ms/)[1]));
    await page.context().close();
  }
  rows.push(['list 100,000 entries: the page\'s own clock, File chosen to grid filled', median(inWorker), 'cdf list --json', median(native)]);
  rows.push(['list 100,000 entries: the page\'s own clock, a second archive in the same page', median(warm), 'cdf list --json', median(native)]);
  rows.push(['list 100,000 entries: the driver\'s clock, setInputFiles to first row', median(wall), 'cdf list --json', median(native)]);
}

// 2. zip of 100,000 × 64 B
if (CASES.includes('2')) {
  const times = [];
  const page = await newPage();
  await open(page, manyPath);
  for (let r = 0; r < ROUNDS; r++) times.push((await saved(page, () => page.click('#zip-all'))).t);
  rows.push(['zip of 100,000 × 64 B, clicked to saved', median(times), '(limit)', 2000]);
  await page.context().close();
}

// 3. a 1 GiB entry
if (CASES.includes('3')) {
  const entry = [], zip = [], slice = [];
  for (let r = 0; r < ROUNDS; r++) {
    const page = await newPage();
    await open(page, onePath);
    // The browser's own download of the same bytes: a File.slice of the
    // chosen file, saved through a link, as a page without the library
    // would save it.
    await page.evaluate(() => {
      const input = document.createElement('input');
      input.type = 'file';
      input.id = 'bench-file';
      document.body.append(input);
      window.benchSlice = () => {
        const a = document.createElement('a');
        a.href = URL.createObjectURL(input.files[0].slice(42, 42 + 2 ** 30));
        a.download = 'slice.bin';
        document.body.append(a);
        a.click();
        a.remove();
      };
    });
    await page.setInputFiles('#bench-file', onePath);
    slice.push((await saved(page, () => page.evaluate(() => window.benchSlice()))).t);
    await page.focus('#grid');
    entry.push((await saved(page, () => page.keyboard.press('d'))).t);
    zip.push((await saved(page, () => page.click('#zip-all'))).t);
    await page.context().close();
  }
  rows.push(['1 GiB entry, Download entry', median(entry), 'File.slice download', median(slice)]);
  rows.push(['1 GiB entry, as a zip', median(zip), 'File.slice download', median(slice)]);
}

await browser.close();
server.close();
fs.rmSync(work, { recursive: true, force: true });

console.log(`Load average at the end: ${load()}; ${ROUNDS} rounds, medians.`);
console.log('| Case | Page | Reference | Reference figure | Ratio |');
console.log('|---|---|---|---|---|');
for (const [what, a, ref, b] of rows) {
  console.log(`| ${what} | ${a.toFixed(0)} | ${ref} | ${b.toFixed(0)} | ${(a / b).toFixed(2)} |`);
}
