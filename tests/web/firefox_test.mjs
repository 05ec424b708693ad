// The browser page in Firefox: Debian's firefox-esr, headless, driven by
// puppeteer-core over WebDriver BiDi, on the built page served on
// 127.0.0.1. The cases where browsers differ: opening archives through the
// file input (WORKERFS over the File, a module worker), the listing against
// `cdf list --json`, the findings of a damaged archive against `cdf check`,
// an entry saved from a File.slice, a zip built in the worker, the virtual
// grid at 100,000 entries and offsets past 2 GiB in a sparse 4 GiB - 1
// archive.
//
// Needs: CDF_WEB_SITE (the built folder), CDF_TOOL (the native cdf), and
// CDF_WEB_SHOTS (a folder for the screenshots); CDF_FIREFOX names the
// browser where it is not firefox-esr or firefox on PATH.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';
import { archiveBytes, damagedArchiveBytes, pngBytes } from './archives.mjs';
import { serve, runCdf, cdfList, expectListingEqual } from './native.mjs';

const site = process.env.CDF_WEB_SITE;
const cdf = process.env.CDF_TOOL;
const shots = process.env.CDF_WEB_SHOTS || fs.mkdtempSync(path.join(os.tmpdir(), 'cdf-shots-'));
const DOWNLOAD_LIMIT = 20_000; // ms for one download to arrive and be saved
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'cdf-firefox-'));
const downloads = path.join(work, 'downloads');

function write(name, bytes) {
  const p = path.join(work, name);
  fs.writeFileSync(p, bytes);
  return p;
}

const png = pngBytes;
const entries = [
  { name: 'README.TXT', data: Buffer.from('Hello from a CDF archive.\r\nSecond line.\n') },
  { name: 'PICTURE.PNG', data: png },
  { name: 'DATA.BIN', data: Buffer.from([0, 1, 2, 0x0a, 0x0d, 0x1a, 0xff, 0x80, 0, 0x7f]) },
  { name: Buffer.from([0x43, 0x41, 0x46, 0xc9, 0x2e, 0x54, 0x58, 0x54]), data: Buffer.from('caf\xe9 in 1252', 'latin1') },
  { name: 'readme.txt', data: Buffer.from('the second of an equal name') },
  { name: 'x/y.txt', data: Buffer.from('no plain file name') },
  { name: 'EMPTY', data: Buffer.alloc(0) },
];
let mixedPath, damagedPath, manyPath, bigPath;

function makeFixtures() {
  mixedPath = write('mixed.cdf', archiveBytes(entries));
  damagedPath = write('damaged.cdf', damagedArchiveBytes());
  const many = [];
  for (let i = 0; i < 100_000; i++) many.push({ name: `F${String(i).padStart(6, '0')}.BIN`, data: Buffer.from(`${i}\n`) });
  manyPath = write('many.cdf', archiveBytes(many));
  // 4 GiB - 1 bytes, sparse, with its last 8 bytes an entry of their own.
  const last = 0xFFFFFFFF - 8;
  bigPath = path.join(work, 'big.cdf');
  const fd = fs.openSync(bigPath, 'w');
  const head = archiveBytes([{ name: 'HUGE.BIN', offset: 0x10000000, size: 0xC0000000 }, { name: 'LAST.BIN', offset: last, size: 8 }]);
  fs.writeSync(fd, head, 0, head.length, 0);
  fs.writeSync(fd, Buffer.from('LASTBYTE'), 0, 8, last);
  fs.ftruncateSync(fd, 0xFFFFFFFF);
  fs.closeSync(fd);
}

function firefoxPath() {
  if (process.env.CDF_FIREFOX) return process.env.CDF_FIREFOX;
  for (const name of ['firefox-esr', 'firefox']) {
    for (const dir of (process.env.PATH || '').split(':')) {
      const p = path.join(dir, name);
      if (fs.existsSync(p)) return p;
    }
  }
  return '/usr/bin/firefox-esr';
}

let server, base, browser, page;
const ended = new Map(); // file path -> status, of the downloads that ended

before(async () => {
  assert.ok(site && fs.existsSync(path.join(site, 'cdfweb.wasm')), 'CDF_WEB_SITE holds the built page');
  assert.ok(cdf && fs.existsSync(cdf), 'CDF_TOOL is the native cdf');
  fs.mkdirSync(shots, { recursive: true });
  fs.mkdirSync(downloads);
  makeFixtures();
  ({ server, base } = await serve(site));
  browser = await puppeteer.launch({
    browser: 'firefox',
    executablePath: firefoxPath(),
    headless: true,
    defaultViewport: { width: 1200, height: 900 },
  });
  // Firefox saves every download into `downloads`, unasked (BiDi's download
  // behaviour of the context); the end of each, with the file it made, comes
  // as BiDi's downloadEnd event, which puppeteer subscribes to but does not
  // pass on: it is read off the connection.
  browser.connection.on('browsingContext.downloadEnd', (e) => ended.set(e.filepath, e.status));
  const context = await browser.createBrowserContext({ downloadBehavior: { policy: 'allow', downloadPath: downloads } });
  page = await context.newPage();
  await page.goto(base);
  await page.waitForSelector('body[data-ready=true]', { timeout: 20_000 });
});

after(async () => {
  await browser?.close();
  server?.close();
  fs.rmSync(work, { recursive: true, force: true });
});

async function shot(name, fullPage = false) {
  await page.screenshot({ path: path.join(shots, `${name}.png`), fullPage });
}

async function openArchive(file) {
  const before = (await page.$$('[role=tab]')).length;
  const input = await page.$('#open-input');
  await input.uploadFile(file);
  await page.waitForFunction((n) => document.querySelectorAll('[role=tab]').length === n, { timeout: 30_000 }, before + 1);
  await page.waitForFunction(() => document.getElementById('check-output').dataset.done !== undefined, { timeout: 30_000 });
}

// The file that `action` makes Firefox save, within DOWNLOAD_LIMIT: its name
// as saved and its bytes.
async function download(action) {
  const known = new Set(ended.keys());
  await action();
  const deadline = Date.now() + DOWNLOAD_LIMIT;
  for (;;) {
    const done = [...ended.keys()].filter((p) => !known.has(p));
    if (done.length > 0) {
      assert.equal(done.length, 1, `one download, not ${done.join(', ')}`);
      assert.equal(path.dirname(done[0]), downloads);
      assert.equal(ended.get(done[0]), 'complete');
      return { name: path.basename(done[0]), bytes: fs.readFileSync(done[0]) };
    }
    if (Date.now() > deadline) throw new Error('no download within the time limit');
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// As one string: BiDi's own serialisation of 100,000 objects takes seconds.
const listing = async () => JSON.parse(await page.evaluate(() => JSON.stringify(window.cdfPageListing())));

async function selectRow(k) {
  await page.click('#grid');
  await page.keyboard.press('Home');
  for (let j = 0; j < k; j++) await page.keyboard.press('ArrowDown');
}

test('an archive opened through the file input: the listing of cdf list --json, the rows shown', async () => {
  await openArchive(mixedPath);
  expectListingEqual(await listing(), cdfList(cdf, mixedPath));
  const rows = await page.$$eval('#grid-rows .r', (rs) => rs.map((r) => [...r.children].slice(1).map((c) => c.textContent)));
  const shown = [['README.TXT', ''], ['PICTURE.PNG', ''], ['DATA.BIN', ''], ['CAF\u00c9.TXTnot UTF-8', ''],
    ['readme.txt', ''], ['x/y.txt!', 'the name holds a slash'], ['EMPTY', '']];
  assert.deepEqual(rows, cdfList(cdf, mixedPath).map((e, i) => [
    String(e.index), shown[i][0], e.size.toLocaleString('en'), e.offset.toString(16).toUpperCase().padStart(8, '0'), shown[i][1]]));
  assert.equal(await page.$eval('#check-output', (e) => e.textContent), runCdf(cdf, 'check', mixedPath).stdout);
  await selectRow(0);
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.getElementById('preview-note').textContent.startsWith('Entry 0 '));
  assert.equal(await page.$eval('#preview-body pre', (e) => e.textContent), entries[0].data.toString());
  // A picture shown from a slice of the archive: its size and the colours
  // of its first two squares, orange and blue.
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#preview-body img');
  assert.deepEqual(await page.$eval('#preview-body img', async (img) => {
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const g = canvas.getContext('2d');
    g.drawImage(img, 0, 0);
    return [img.naturalWidth, img.naturalHeight, [...g.getImageData(0, 0, 1, 1).data], [...g.getImageData(4, 0, 1, 1).data]];
  }), [16, 16, [0xf5, 0x9e, 0x0b, 255], [0x1d, 0x4e, 0xd8, 255]]);
  await shot('firefox-01-listing', true);
});

test('entries saved from the archive, byte for byte, under their names', async () => {
  for (const k of [0, 3, 6]) {
    await selectRow(k);
    const got = await download(() => page.keyboard.press('d'));
    const name = Buffer.isBuffer(entries[k].name) ? new TextDecoder('windows-1252').decode(entries[k].name) : entries[k].name;
    assert.deepEqual(got, { name, bytes: entries[k].data }, `entry ${k}`);
  }
});

test('all entries as one zip, built in the worker', async () => {
  const got = await download(() => page.click('#zip-all'));
  assert.equal(got.name, 'mixed.zip');
  const listed = JSON.parse(execFileSync('python3', ['-c', `
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    print(json.dumps([[i.filename, z.read(i).hex()] for i in z.infolist()]))
`, write('mixed.zip', got.bytes)], { encoding: 'utf8' }));
  // Left out as extraction leaves them out: readme.txt (an equal name) and x/y.txt.
  assert.deepEqual(listed, [0, 1, 2, 3, 6].map((k) => [k === 3 ? 'CAF\u00c9.TXT' : entries[k].name, entries[k].data.toString('hex')]));
  assert.match(await page.$eval('#status', (e) => e.textContent),
    /Left out 2: entry 4 \(readme\.txt\): the name equals another entry's, ignoring case; entry 5 \(x\/y\.txt\): the name holds a slash\.$/);
});

test('a damaged archive: the findings of cdf check, word for word', async () => {
  await openArchive(damagedPath);
  const want = runCdf(cdf, 'check', damagedPath);
  assert.equal(want.status, 1);
  assert.equal(await page.$eval('#check-output', (e) => e.textContent), want.stdout);
  expectListingEqual(await listing(), cdfList(cdf, damagedPath));
  await shot('firefox-02-damaged', true);
});

test('100,000 entries: listed in full and scrolled to the last by keyboard', async () => {
  await openArchive(manyPath);
  expectListingEqual(await listing(), cdfList(cdf, manyPath));
  await page.click('#grid');
  await page.keyboard.press('End');
  await page.waitForSelector('#row-99999');
  assert.equal(await page.$eval('#row-99999 .c-name', (e) => e.textContent), 'F099999.BIN');
  const last = await download(() => page.keyboard.press('d'));
  assert.deepEqual(last, { name: 'F099999.BIN', bytes: Buffer.from('99999\n') });
  await shot('firefox-03-many-end');
});

test('a sparse archive of 4 GiB - 1 bytes: listed, checked, its last 8 bytes saved', async () => {
  await openArchive(bigPath);
  expectListingEqual(await listing(), cdfList(cdf, bigPath));
  assert.equal(await page.$eval('#check-output', (e) => e.textContent), runCdf(cdf, 'check', bigPath).stdout);
  await page.click('#grid');
  await page.keyboard.press('End');
  assert.deepEqual(await download(() => page.keyboard.press('d')), { name: 'LAST.BIN', bytes: Buffer.from('LASTBYTE') });
});
