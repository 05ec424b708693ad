// The browser page's memory with a 4 GiB - 1 archive, step by step, in
// Chromium and in Firefox (both Debian's, driven by puppeteer-core: CDP for
// Chromium, WebDriver BiDi for Firefox), on 127.0.0.1:
//   open and list, check, preview of the 3 GiB entry, one entry saved, two
//   selected entries zipped, all entries zipped (3 GiB), that zip saved.
// Sampled every 50 ms during each step, against the same page loaded and
// settled before any archive is opened:
//   - the growth of the resident set (VmRSS) and of the proportional set
//     (Pss of smaps_rollup) of the process that holds the page and its
//     worker: Chromium's renderer, Firefox's content process (the one with
//     the worker's thread);
//   - the JS heaps of page and worker (Chromium: CDP Runtime.getHeapUsage on
//     each target, used size plus the backing stores of ArrayBuffers);
//   - the WebAssembly module's memory (its ArrayBuffer's size, asked of the
//     worker).
// Run as bench/web-run (case 4) or alone with CDF_WEB_SITE set; BROWSERS
// chooses (default "chromium firefox"); prints one Markdown table a browser.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const here = path.dirname(new URL(import.meta.url).pathname);
const require = createRequire(path.join(here, '../tests/web/package.json'));
const puppeteer = require('puppeteer-core');
const { writeSparseArchive } = await import(path.join(here, '../tests/web/archives.mjs'));
const { serve } = await import(path.join(here, '../tests/web/native.mjs'));

const site = process.env.CDF_WEB_SITE;
const BROWSERS = (process.env.BROWSERS || 'chromium firefox').split(/\s+/).filter(Boolean);
const SAMPLE_MS = 50;
const work = fs.mkdtempSync(path.join(process.env.BENCH_DIR || os.tmpdir(), 'cdf-web-memory-'));
const MB = 1e6;

// ---- the archive: 4 GiB - 1 bytes, sparse -----------------------------------

const bigPath = path.join(work, 'big.cdf');
writeSparseArchive(bigPath);
// The zips' sizes: a local header (30 bytes and the name) and a central one
// (46 and the name) per entry, then the end record (22); no zip64 needed.
const headers = (...names) => names.reduce((n, name) => n + 30 + 46 + 2 * name.length, 22);
const ZIP_ALL_SIZE = headers('FIRST.TXT', 'HUGE.BIN', 'LAST.BIN') + 12 + 0xC0000000 + 8;
const ZIP_SELECTED_SIZE = headers('FIRST.TXT', 'LAST.BIN') + 12 + 8;

// ---- the process that holds the page ---------------------------------------

function pids() {
  return fs.readdirSync('/proc').filter((x) => /^\d+$/.test(x)).map(Number);
}

function threadNames(pid) {
  try {
    return fs.readdirSync(`/proc/${pid}/task`).map((t) => {
      try { return fs.readFileSync(`/proc/${pid}/task/${t}/comm`, 'utf8').trim(); } catch { return ''; }
    });
  } catch { return []; }
}

// The browser's child process (not the browser's own) that runs the page's worker: a thread named
// "DedicatedWorker..." in Chromium's renderer, "DOM Worker" in Firefox's
// content process (not its WebExtensions process, which may run workers of
// its own).
function pageProcess(browserPid) {
  const children = new Set([browserPid]);
  let grew = true;
  while (grew) {
    grew = false;
    for (const pid of pids()) {
      if (children.has(pid)) continue;
      try {
        const ppid = Number(fs.readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /, '').split(' ')[1]);
        if (children.has(ppid)) { children.add(pid); grew = true; }
      } catch { /* gone */ }
    }
  }
  const comm = (pid) => { try { return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim(); } catch { return ''; } };
  const found = [...children].filter((pid) => pid !== browserPid && comm(pid) !== 'WebExtensions' &&
    threadNames(pid).some((n) => /^(DedicatedWorker|DOM Worker)/.test(n)));
  if (found.length !== 1) throw new Error(`not one process with the page's worker: ${found.join(', ')}`);
  return found[0];
}

// Resident and proportional set of `pid`, bytes.
function residence(pid) {
  const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  const kb = (key) => Number(rollup.match(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm'))[1]) * 1024;
  return { rss: kb('Rss'), pss: kb('Pss') };
}

// ---- the browsers -------------------------------------------------------------

function onPath(...names) {
  for (const name of names) {
    for (const dir of (process.env.PATH || '').split(':')) {
      const p = path.join(dir, name);
      if (fs.existsSync(p)) return p;
    }
  }
  return null;
}

async function launch(which, downloads) {
  if (which === 'chromium') {
    const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'];
    if (process.getuid?.() === 0) args.push('--no-sandbox');
    const browser = await puppeteer.launch({
      browser: 'chrome', executablePath: process.env.CHROMIUM || onPath('chromium') || '/usr/bin/chromium',
      headless: true, args,
    });
    const context = await browser.createBrowserContext({ downloadBehavior: { policy: 'allow', downloadPath: downloads } });
    return { browser, context };
  }
  const browser = await puppeteer.launch({
    browser: 'firefox', executablePath: process.env.CDF_FIREFOX || onPath('firefox-esr', 'firefox') || '/usr/bin/firefox-esr',
    headless: true,
  });
  const context = await browser.createBrowserContext({ downloadBehavior: { policy: 'allow', downloadPath: downloads } });
  return { browser, context };
}

// Waits for the browser to have saved `name` in `downloads`, `size` bytes
// (the file of that name appears once the download is complete); removes it.
async function savedFile(downloads, name, size, limit = 600_000) {
  const file = path.join(downloads, name);
  const deadline = Date.now() + limit;
  for (;;) {
    if (fs.existsSync(file) && fs.statSync(file).size === size &&
        !fs.readdirSync(downloads).some((f) => /\.(part|crdownload)$/.test(f))) {
      fs.rmSync(file);
      return;
    }
    if (Date.now() > deadline) throw new Error(`${name} was not saved within ${limit} ms`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// ---- one browser ----------------------------------------------------------------

async function measure(which) {
  const downloads = fs.mkdtempSync(path.join(work, `${which}-downloads-`));
  const { browser, context } = await launch(which, downloads);
  const page = await context.newPage();
  await page.setViewport({ width: 1200, height: 900 });
  await page.goto(base);
  await page.waitForSelector('body[data-ready=true]', { timeout: 30_000 });
  const worker = page.workers().find((w) => w.url().endsWith('/worker.js'));
  const pid = pageProcess(browser.process().pid);

  // The JS heaps, where the browser tells them (Chromium's CDP).
  let heaps = async () => null;
  if (which === 'chromium') {
    const pageCdp = await page.createCDPSession();
    const workerCdp = worker.client;
    const usage = async (s) => {
      const u = await s.send('Runtime.getHeapUsage');
      return u.usedSize + (u.backingStorageSize || 0);
    };
    heaps = async () => ({ page: await usage(pageCdp), worker: await usage(workerCdp) });
  }
  const wasm = async () => {
    try { return await worker.evaluate(() => self.cdfWasmBytes?.() ?? null); } catch { return null; }
  };
  const sample = async () => ({ ...residence(pid), heaps: await heaps(), wasm: await wasm() });

  // Settled: the page loaded, its module compiled, nothing opened yet.
  await new Promise((r) => setTimeout(r, 2000));
  const base0 = await sample();
  const steps = [];
  let peak = null;
  const fold = (s) => {
    if (!peak) { peak = structuredClone(s); return; }
    peak.rss = Math.max(peak.rss, s.rss);
    peak.pss = Math.max(peak.pss, s.pss);
    if (s.heaps) for (const k of ['page', 'worker']) peak.heaps[k] = Math.max(peak.heaps[k], s.heaps[k]);
    if (s.wasm !== null) peak.wasm = Math.max(peak.wasm ?? 0, s.wasm);
  };
  let sampling = false;
  const timer = setInterval(async () => {
    if (sampling || !peak) return;
    sampling = true;
    try { fold(await sample()); } catch { /* the page is busy or gone */ }
    sampling = false;
  }, SAMPLE_MS);
  async function step(what, action) {
    peak = await sample();
    const t0 = Date.now();
    await action();
    const ms = Date.now() - t0;
    const end = await sample();
    fold(end);
    steps.push({ what, ms, peak, end });
  }

  await step('open and list', async () => {
    const input = await page.$('#open-input');
    await input.uploadFile(bigPath);
    await page.waitForSelector('#grid-rows .r', { timeout: 60_000 });
  });
  await step('check', () => page.waitForFunction(
    () => document.getElementById('check-output').dataset.done !== undefined, { timeout: 60_000 }));
  await step('preview of the 3 GiB entry (hex)', async () => {
    await page.focus('#grid');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => /^Entry 1 \(HUGE\.BIN\).*as hex/.test(document.getElementById('preview-note').textContent),
      { timeout: 60_000 });
  });
  await step('one entry saved (LAST.BIN)', async () => {
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('d');
    await savedFile(downloads, 'LAST.BIN', 8);
  });
  await step('two entries selected and zipped', async () => {
    await page.keyboard.press(' ');
    await page.keyboard.press('Home');
    await page.keyboard.press(' ');
    await page.click('#zip-selected');
    await savedFile(downloads, 'big-selected.zip', ZIP_SELECTED_SIZE);
  });
  await step('all zipped, until the zip is made', () => Promise.all([
    page.click('#zip-all'),
    page.waitForFunction(() => document.getElementById('status').textContent.startsWith('Downloading big.zip'),
      { timeout: 600_000, polling: 100 }),
  ]));
  await step('that zip saved (3 GiB)', () => savedFile(downloads, 'big.zip', ZIP_ALL_SIZE));
  clearInterval(timer);
  while (sampling) await new Promise((r) => setTimeout(r, 10));
  const version = await browser.version();
  await browser.close();
  return { which, version, base: base0, steps };
}

// ---- the report -------------------------------------------------------------------

const { server, base } = await serve(site);
const results = [];
for (const which of BROWSERS) results.push(await measure(which));
server.close();
fs.rmSync(work, { recursive: true, force: true });

const mb = (x) => (x === null || x === undefined ? '–' : (x / MB).toFixed(0));
const load = os.loadavg().map((x) => x.toFixed(1)).join(' ');
for (const r of results) {
  const b = r.base;
  console.log(`\n${r.which} (${r.version}); load average at the end ${load}. Before any archive: ` +
    `process ${mb(b.rss)} MB resident, ${mb(b.pss)} MB proportional` +
    (b.heaps ? `; JS heaps page ${mb(b.heaps.page)} MB, worker ${mb(b.heaps.worker)} MB` : '') +
    (b.wasm !== null ? `; wasm memory ${mb(b.wasm)} MB` : '') + '.');
  console.log('| Step | Time, ms | Page share: resident growth, peak (end), MB | Proportional growth, peak, MB | JS heap page, peak, MB | JS heap worker, peak, MB | wasm memory, MB | Whole process resident, peak, MB |');
  console.log('|---|---|---|---|---|---|---|---|');
  for (const s of r.steps) {
    const p = s.peak, e = s.end;
    console.log(`| ${s.what} | ${s.ms} | ${mb(p.rss - b.rss)} (${mb(e.rss - b.rss)}) | ${mb(p.pss - b.pss)} | ` +
      `${p.heaps ? mb(p.heaps.page) : '–'} | ${p.heaps ? mb(p.heaps.worker) : '–'} | ${mb(p.wasm)} | ${mb(p.rss)} |`);
  }
}
