// The browser page end to end: Debian's chromium, driven by playwright-core,
// on the built page served on 127.0.0.1. What the page lists, filters,
// checks, downloads, zips and creates is compared in full with what the
// native cdf says and makes of the same archives.
//
// Needs: CDF_WEB_SITE (the built folder), CDF_TOOL (the native cdf), and
// CDF_WEB_SHOTS (a folder for the screenshots of each state).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { archiveBytes, damagedArchiveBytes, pngBytes, writeSparseArchive } from './archives.mjs';
import { serve, runCdf, cdfList as cdfListOf, expectListingEqual } from './native.mjs';

const site = process.env.CDF_WEB_SITE;
const cdf = process.env.CDF_TOOL;
const shots = process.env.CDF_WEB_SHOTS || fs.mkdtempSync(path.join(os.tmpdir(), 'cdf-shots-'));
const DOWNLOAD_LIMIT = 20_000; // ms for one download to arrive and be saved
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'cdf-web-'));

function write(name, bytes) {
  const p = path.join(work, name);
  fs.writeFileSync(p, bytes);
  return p;
}

const png = pngBytes;
const binary = Buffer.from([0, 1, 2, 0x0a, 0x0d, 0x1a, 0xff, 0x80, 0, 0x7f]);
const mixedEntries = [
  { name: 'README.TXT', data: Buffer.from('Hello from a CDF archive.\r\nSecond line.\n') },
  { name: 'PICTURE.PNG', data: png },
  { name: 'DATA.BIN', data: binary },
  { name: Buffer.from([0x43, 0x41, 0x46, 0xc9, 0x2e, 0x54, 0x58, 0x54]), data: Buffer.from('caf\xe9 in 1252', 'latin1') },
  { name: 'caf\u00e9.txt', data: Buffer.from('caf\u00e9 in UTF-8\n') },
  { name: Buffer.from('BELL\x07\x1b[2J', 'latin1'), data: Buffer.from('controls') },
  { name: 'readme.txt', data: Buffer.from('the second of an equal name') },
  { name: 'a*b?.txt', data: Buffer.from('a name the browser changes') },
  { name: 'desktop.ini', data: Buffer.from('[.ShellClassInfo]\n') },
  { name: 'x/y.txt', data: Buffer.from('no plain file name') },
  { name: 'EMPTY', data: Buffer.alloc(0) },
  { name: 'THIRTEENBYTES', data: Buffer.from('a name that fills its field') },
  { name: 'TEXT1252.TXT', data: Buffer.from('na\xefve r\xe9sum\xe9 \x80\n', 'latin1') },
];
// 300 entries of 60 KiB each and one of 5 MiB + 3 bytes, their data in the
// reverse order of the directory: more small entries than a zip keeps
// copies of between its passes (16 MiB), so that the rest are read again
// in the zip's order, and one larger than a window, read through.
const backward = [];
for (let i = 0; i < 301; i++) {
  const data = Buffer.alloc(i < 300 ? 60 * 1024 : 5 * 1024 * 1024 + 3);
  for (let j = 0; j < data.length; j++) data[j] = (i * 31 + j * 7 + (j >> 9)) & 0xFF;
  backward.push({ name: `B${String(i).padStart(3, '0')}.BIN`, data });
}
let mixedPath, manyPath, bigPath, damagedPath, backwardPath;
const manyCount = 100_000;

function makeFixtures() {
  mixedPath = write('mixed.cdf', archiveBytes(mixedEntries));
  const many = [];
  for (let i = 0; i < manyCount; i++) {
    const data = Buffer.alloc(64, i % 251);
    data.write(`entry ${i}\n`);
    many.push({ name: `F${String(i).padStart(6, '0')}.BIN`, data });
  }
  manyPath = write('many.cdf', archiveBytes(many));
  bigPath = path.join(work, 'big.cdf');
  writeSparseArchive(bigPath);
  damagedPath = write('damaged.cdf', damagedArchiveBytes());
  const records = [];
  let at = 8 + 34 * backward.length;
  for (let i = backward.length - 1; i >= 0; i--) {
    records[i] = { name: backward[i].name, offset: at, size: backward[i].data.length };
    at += backward[i].data.length;
  }
  backwardPath = write('backward.cdf', archiveBytes(records, Buffer.concat(backward.map((e) => e.data).reverse())));
}

// ---- the native tool and the page ------------------------------------------

const run = (...args) => runCdf(cdf, ...args);
const cdfList = (archive, ...names) => cdfListOf(cdf, archive, ...names);

let server, base, browser, context, page;

function chromiumPath() {
  for (const dir of (process.env.PATH || '').split(':')) {
    const p = path.join(dir, 'chromium');
    if (fs.existsSync(p)) return p;
  }
  return '/usr/bin/chromium';
}

async function newPage(viewport = { width: 1200, height: 900 }) {
  const p = await context.newPage();
  await p.setViewportSize(viewport);
  await p.goto(base);
  await p.waitForSelector('body[data-ready=true]', { timeout: 20_000 });
  return p;
}

async function shot(p, name, fullPage = false) {
  await p.screenshot({ path: path.join(shots, `${name}.png`), fullPage });
}

async function openArchives(p, ...files) {
  const before = await p.locator('[role=tab]').count();
  await p.setInputFiles('#open-input', files);
  await p.waitForFunction((n) => document.querySelectorAll('[role=tab]').length === n, before + files.length,
    { timeout: 30_000 });
  await p.waitForFunction(() => document.getElementById('check-output').dataset.done !== undefined,
    null, { timeout: 30_000 });
}

// Waits for one download started by `action`, within DOWNLOAD_LIMIT: its bytes
// and the name the page suggested.
async function download(p, action) {
  const [d] = await Promise.all([p.waitForEvent('download', { timeout: DOWNLOAD_LIMIT }), action()]);
  const saved = await Promise.race([
    d.path(),
    new Promise((_, reject) => setTimeout(() => reject(new Error(`download ${d.suggestedFilename()} took too long`)), DOWNLOAD_LIMIT)),
  ]);
  return { name: d.suggestedFilename(), bytes: fs.readFileSync(saved) };
}

before(async () => {
  assert.ok(site && fs.existsSync(path.join(site, 'cdfweb.wasm')), 'CDF_WEB_SITE holds the built page');
  assert.ok(cdf && fs.existsSync(cdf), 'CDF_TOOL is the native cdf');
  fs.mkdirSync(shots, { recursive: true });
  makeFixtures();
  ({ server, base } = await serve(site));
  browser = await chromium.launch({
    executablePath: chromiumPath(),
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  context = await browser.newContext({ acceptDownloads: true });
  page = await newPage();
});

after(async () => {
  await browser?.close();
  server?.close();
  fs.rmSync(work, { recursive: true, force: true });
});

// ---- tests -------------------------------------------------------------------

test('the first state says nothing leaves the machine', async () => {
  assert.match(await page.textContent('#privacy'), /Nothing leaves this machine/);
  await shot(page, '01-start');
});

test('listing, names and marks as cdf list --json gives them', async () => {
  await openArchives(page, mixedPath);
  expectListingEqual(await page.evaluate(() => window.cdfPageListing()), cdfList(mixedPath));
  // The rows as shown: the masked name, the marks and the reasons.
  const rows = await page.$$eval('#grid-rows .r', (rs) => rs.map((r) => [...r.children].map((c) => c.textContent)));
  // Names as shown, with their marks, and why an entry is not extractable.
  const shownNames = [
    ['README.TXT', ''], ['PICTURE.PNG', ''], ['DATA.BIN', ''], ['CAF\u00c9.TXTnot UTF-8', ''],
    ['caf\u00e9.txt', ''], ['BELL??[2Jcontrols', ''], ['readme.txt', ''], ['a*b?.txt', ''],
    ['desktop.ini', ''], ['x/y.txt!', 'the name holds a slash'], ['EMPTY', ''],
    ['THIRTEENBYTES13 bytes', ''], ['TEXT1252.TXT', ''],
  ];
  const listed = cdfList(mixedPath);
  assert.deepEqual(rows.map((r) => r.slice(1)), listed.map((e, i) => [
    String(e.index), shownNames[i][0], e.size.toLocaleString('en'),
    e.offset.toString(16).toUpperCase().padStart(8, '0'), shownNames[i][1]]));
  const total = mixedEntries.reduce((n, e) => n + e.data.length, 0);
  assert.equal(await page.textContent('#summary'),
    `13 entries, ${total} bytes in all; archive ${fs.statSync(mixedPath).size} bytes. Selected: 0.`);
  await shot(page, '02-listing');
});

test('the filter chooses what cdf list chooses', async () => {
  for (const pattern of ['*.TXT', 'readme.txt', '[!R]*', '?????', 'caf*', '*[*]*', 'nothing', 'x/y.txt']) {
    await page.fill('#filter', pattern);
    await page.press('#filter', 'Enter');
    await page.waitForFunction((p) => document.getElementById('grid').dataset.filtered === p, pattern);
    const { view } = await page.evaluate(() => window.cdfPageListing());
    const want = run('list', '--json', mixedPath, pattern);
    const indices = want.status === 0 ? JSON.parse(want.stdout).map((e) => e.index) : [];
    assert.deepEqual(view, indices, pattern);
  }
  await page.fill('#filter', '*.TXT');
  await page.press('#filter', 'Enter');
  await page.waitForFunction(() => document.getElementById('grid').dataset.filtered === '*.TXT');
  await shot(page, '03-filtered');
  await page.fill('#filter', '');
  await page.press('#filter', 'Enter');
  await page.waitForFunction(() => document.getElementById('grid').dataset.filtered === '');
});

test('sorting by each column', async () => {
  const order = async () => (await page.evaluate(() => window.cdfPageListing())).view;
  await page.click('#grid-head [data-key=size]');
  assert.deepEqual(await order(), [10, 5, 2, 3, 4, 12, 8, 9, 7, 6, 11, 0, 1]);
  await page.click('#grid-head [data-key=size]');
  assert.deepEqual(await order(), [1, 0, 11, 6, 7, 9, 8, 12, 4, 3, 2, 5, 10]);
  await page.click('#grid-head [data-key=name]');
  assert.deepEqual((await order()).slice(0, 4), [5, 3, 2, 10]);
  await page.click('#grid-head [data-key=index]');
  assert.deepEqual(await order(), [...Array(13).keys()]);
});

test('each entry downloads with its bytes, a changed name only after a warning', async () => {
  // Chromium asks before a tab's tenth download or so; a new tab every few.
  let p = null;
  for (let i = 0; i < mixedEntries.length; i++) {
    if (i % 4 === 0) {
      await p?.close();
      p = await newPage();
      await openArchives(p, mixedPath);
      await p.focus('#grid');
      for (let k = 0; k < i; k++) await p.keyboard.press('ArrowDown');
    }
    const e = mixedEntries[i];
    let got = null;
    if (i === 9) {
      // x/y.txt: no plain file name, refused like any extraction of it.
      await p.keyboard.press('d');
      assert.equal(await p.textContent('#status'), 'Entry 9 (x/y.txt): the name holds a slash');
    } else if (i === 5 || i === 7 || i === 8) {
      // Names that a browser changes or drops: controls, * and ?, desktop.ini.
      got = await download(p, async () => {
        await p.keyboard.press('d');
        await p.waitForSelector('#name-warning[open]');
        if (i === 7) await shot(p, '05-name-warning');
        await p.click('#name-warning-anyway');
      });
    } else {
      got = await download(p, () => p.keyboard.press('d')).catch((error) => {
        throw new Error(`entry ${i}: ${error.message}`);
      });
    }
    if (got) assert.deepEqual(got.bytes, e.data, `entry ${i}`);
    await p.keyboard.press('ArrowDown');
  }
  await p.close();
});

test('preview: text in either encoding, an image, hex of the bytes shown', async () => {
  const select = async (k) => {
    await page.click('#grid');
    await page.keyboard.press('Home');
    for (let j = 0; j < k; j++) await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await page.waitForFunction((n) => document.getElementById('preview-note').textContent.startsWith(`Entry ${n} `), k);
  };
  await select(0);
  assert.equal(await page.textContent('#preview-body pre'), 'Hello from a CDF archive.\r\nSecond line.\n');
  assert.match(await page.textContent('#preview-note'), /as text, UTF-8/);
  await select(12);
  assert.equal(await page.textContent('#preview-body pre'), 'na\u00efve r\u00e9sum\u00e9 \u20ac\n');
  assert.match(await page.textContent('#preview-note'), /as text, Windows-1252/);
  await select(1);
  await page.waitForFunction(() => document.querySelector('#preview-body img')?.naturalWidth === 16);
  await shot(page, '04-preview-image', true);
  await select(2);
  assert.equal(await page.textContent('#preview-body pre'),
    '00000000  00 01 02 0a 0d 1a ff 80 00 7f                    ..........');
  await select(0);
  await shot(page, '00-readme', true);
});

test('all entries as one zip, with the entries cdf would extract', async () => {
  const got = await download(page, () => page.click('#zip-all'));
  assert.equal(got.name, 'mixed.zip');
  const zipPath = write('mixed.zip', got.bytes);
  // Extraction refuses x/y.txt; readme.txt equals README.TXT ignoring case.
  const wanted = mixedEntries.filter((e, i) => i !== 9 && i !== 6).map((e, i) => e);
  const listed = JSON.parse(execFileSync('python3', ['-c', `
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    print(json.dumps([[i.filename, z.read(i).hex()] for i in z.infolist()]))
`, zipPath], { encoding: 'utf8' }));
  const text = (n) => (Buffer.isBuffer(n) ? new TextDecoder('windows-1252').decode(n) : n);
  assert.deepEqual(listed, wanted.map((e) => [text(e.name).replace('CAF\u00c9', 'CAF\u00c9'), e.data.toString('hex')])
    .map(([n, d], k) => [k === 3 ? 'CAF\u00c9.TXT' : n, d]));
  assert.match(await page.textContent('#status'), /Left out 2: entry 6 \(readme\.txt\): the name equals another entry's, ignoring case; entry 9 \(x\/y\.txt\): the name holds a slash\./);
});

test('extract into a folder: the File System Access path, into the page\'s private folder', async () => {
  const p = await newPage();
  // The private folder of the origin stands in for the folder a user picks.
  await p.evaluate(() => { window.showDirectoryPicker = () => navigator.storage.getDirectory(); });
  await openArchives(p, mixedPath);
  await p.click('#extract-folder');
  await p.waitForFunction(() => document.getElementById('status').textContent.startsWith('Extracted'));
  assert.match(await p.textContent('#status'), /^Extracted 11 entries into \. Left out 2: entry 6 \(readme\.txt\): the name equals another entry's, ignoring case; entry 9 \(x\/y\.txt\): the name holds a slash\.$/);
  const files = await p.evaluate(async () => {
    const out = {};
    for await (const [name, handle] of (await navigator.storage.getDirectory()).entries()) {
      out[name] = [...new Uint8Array(await (await handle.getFile()).arrayBuffer())];
    }
    return out;
  });
  const text = (n) => (Buffer.isBuffer(n) ? new TextDecoder('windows-1252').decode(n) : n);
  const want = Object.fromEntries(mixedEntries.filter((e, i) => i !== 6 && i !== 9).map((e) => [text(e.name), [...e.data]]));
  assert.deepEqual(files, want);
  await p.close();
});

test('100,000 entries: listed in full, scrolled by keyboard, zipped with zip64', async () => {
  await openArchives(page, manyPath);
  expectListingEqual(await page.evaluate(() => window.cdfPageListing()), cdfList(manyPath));
  assert.match(await page.textContent('#summary'), /^100,000 entries, 6,400,000 bytes in all;/);
  await page.click('#grid');
  await page.keyboard.press('End');
  await page.waitForSelector('#row-99999');
  assert.equal(await page.textContent('#row-99999 .c-name'), 'F099999.BIN');
  await shot(page, '06-many-end');
  const got = await download(page, () => page.click('#zip-all'));
  const zipPath = write('many.zip', got.bytes);
  const summary = execFileSync('python3', ['-c', `
import sys, zipfile, zlib
with zipfile.ZipFile(sys.argv[1]) as z:
    infos = z.infolist()
    assert z.testzip() is None
    print(len(infos), infos[0].filename, infos[-1].filename, z.read(infos[77777]).split(b"\\n")[0].decode())
`, zipPath], { encoding: 'utf8' }).trim();
  assert.equal(summary, '100000 F000000.BIN F099999.BIN entry 77777');
  const unzip = spawnSync('unzip', ['-tqq', zipPath]);
  if (!unzip.error) assert.equal(unzip.status, 0, unzip.stdout?.toString());
});

test('small entries past what a zip keeps between its passes, their data backwards', async () => {
  await openArchives(page, backwardPath);
  const got = await download(page, () => page.click('#zip-all'));
  assert.equal(got.name, 'backward.zip');
  const listed = JSON.parse(execFileSync('python3', ['-c', `
import hashlib, json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    print(json.dumps([[i.filename, i.header_offset, hashlib.sha256(z.read(i)).hexdigest()] for i in z.infolist()]))
`, write('backward.zip', got.bytes)], { encoding: 'utf8' }));
  const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');
  assert.deepEqual(listed, backward.map((e, i) => [e.name, i * (30 + 8 + 60 * 1024), sha(e.data)]));
  assert.equal(got.bytes.length, 301 * (30 + 46 + 2 * 8) + 300 * 60 * 1024 + 5 * 1024 * 1024 + 3 + 22);
  assert.match(await page.textContent('#status'), /^Downloading backward\.zip: 301 entries, 23,702,597 bytes, made in \d+ ms\.$/);
  await shot(page, '07-backward-zipped');
});

test('a sparse archive of 4 GiB - 1 bytes', async () => {
  await openArchives(page, bigPath);
  expectListingEqual(await page.evaluate(() => window.cdfPageListing()), cdfList(bigPath));
  assert.equal(await page.textContent('#check-output'), run('check', bigPath).stdout);
  await page.click('#grid');
  await page.keyboard.press('End');
  const last = await download(page, () => page.keyboard.press('d'));
  assert.equal(last.bytes.toString(), 'LASTBYTE');
  await page.keyboard.press('Home');
  const first = await download(page, () => page.keyboard.press('d'));
  assert.equal(first.bytes.toString(), 'first bytes\n');
  await shot(page, '07-big');
});

test('a damaged archive: the findings of cdf check, word for word', async () => {
  await openArchives(page, damagedPath);
  const want = run('check', damagedPath);
  assert.equal(want.status, 1);
  assert.equal(await page.textContent('#check-output'), want.stdout);
  expectListingEqual(await page.evaluate(() => window.cdfPageListing()), cdfList(damagedPath));
  await shot(page, '08-damaged', true);
});

test('a new archive: names and refusals by create, then cdf check and extract', async () => {
  await page.click('#tab-new');
  const files = {
    'NOTES.TXT': Buffer.from('notes\n'),
    'image.png': png,
    'zeros.bin': Buffer.alloc(70000),
    'notes.txt': Buffer.from('equal ignoring case'),
    '_hidden': Buffer.from('does not begin with a letter or digit'),
    'much-too-long-name.txt': Buffer.from('longer than 12 bytes'),
  };
  const dir = path.join(work, 'inputs');
  fs.mkdirSync(dir, { recursive: true });
  const paths = Object.entries(files).map(([n, d]) => { fs.writeFileSync(path.join(dir, n), d); return path.join(dir, n); });
  await page.setInputFiles('#create-input', paths);
  await page.waitForFunction(() => document.querySelectorAll('#create-table tbody tr').length === 6);
  const verdicts = await page.$$eval('#create-table tbody tr', (rs) => rs.map((r) => r.children[2].textContent));
  assert.deepEqual(verdicts, ['stored', 'stored', 'stored',
    "refused: the name equals another entry's, ignoring case",
    'refused: the name does not begin with an ASCII letter or digit',
    'refused: the name is longer than 12 bytes']);
  await shot(page, '09-create');
  for (let k = 0; k < 3; k++) await page.click('#create-table tbody tr:last-child button');
  await page.waitForFunction(() => !document.getElementById('create-download').disabled);
  await page.fill('#create-name', 'made.cdf');
  const got = await download(page, () => page.click('#create-download'));
  assert.equal(got.name, 'made.cdf');
  const made = write('made.cdf', got.bytes);
  assert.equal(run('check', made).status, 0);
  const out = path.join(work, 'extracted');
  fs.mkdirSync(out);
  assert.equal(spawnSync(cdf, ['extract', '-C', out, made]).status, 0);
  assert.deepEqual(fs.readdirSync(out).sort(), ['NOTES.TXT', 'image.png', 'zeros.bin']);
  for (const n of ['NOTES.TXT', 'image.png', 'zeros.bin']) assert.deepEqual(fs.readFileSync(path.join(out, n)), files[n]);
});

test('keyboard only: open, filter, select, download, zip; focus always visible', async () => {
  const p = await newPage();
  // Tab to the file button and open the chooser with the keyboard.
  let focused = '';
  for (let k = 0; k < 10 && focused !== 'open-input'; k++) {
    await p.keyboard.press('Tab');
    focused = await p.evaluate(() => document.activeElement.id);
  }
  assert.equal(focused, 'open-input');
  const outline = await p.evaluate(() => getComputedStyle(document.querySelector('label[for=open-input]')).outlineStyle);
  assert.equal(outline, 'solid');
  // Playwright turns on its catch of file choosers when first asked to
  // wait for one; a round trip makes sure it is on before the key.
  const choosing = p.waitForEvent('filechooser');
  await p.evaluate(() => 0);
  await p.keyboard.press('Enter');
  const chooser = await choosing;
  await chooser.setFiles(mixedPath);
  await p.waitForFunction(() => document.getElementById('check-output').dataset.done !== undefined);
  // The tab, then into the panel: the filter box.
  const tabTo = async (id) => {
    for (let k = 0; k < 20; k++) {
      if (await p.evaluate(() => document.activeElement.id) === id) return;
      await p.keyboard.press('Tab');
    }
    assert.fail(`Tab never reached #${id}`);
  };
  await tabTo('filter');
  await p.keyboard.type('*.TXT');
  await p.keyboard.press('Enter');
  await p.waitForFunction(() => document.getElementById('grid').dataset.filtered === '*.TXT');
  await tabTo('grid');
  // Shown: README.TXT, CAF\u00c9.TXT, caf\u00e9.txt, ...; the second and third selected.
  await p.keyboard.press('ArrowDown');
  await p.keyboard.press(' ');
  await p.keyboard.press('ArrowDown');
  await p.keyboard.press(' ');
  await shot(p, '10-keyboard');
  const entry = await download(p, () => p.keyboard.press('d'));
  assert.deepEqual(entry.bytes, mixedEntries[4].data);
  await tabTo('zip-selected');
  const zip = await download(p, () => p.keyboard.press('Enter'));
  const names = execFileSync('python3', ['-c', `
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    print("|".join(i.filename for i in z.infolist()))
`, write('keys.zip', zip.bytes)], { encoding: 'utf8' }).trim();
  assert.equal(names, 'CAF\u00c9.TXT|caf\u00e9.txt');
  await p.close();
});

test('360 px wide: nothing wider than the screen', async () => {
  const p = await newPage({ width: 360, height: 740 });
  await openArchives(p, mixedPath);
  const wide = await p.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(wide <= 360, `the page is ${wide} px wide`);
  await shot(p, '11-narrow');
  await p.close();
});

test('offline once loaded', async () => {
  const p = await newPage();
  await p.evaluate(() => navigator.serviceWorker.ready);
  await p.reload();
  await p.waitForSelector('body[data-ready=true]');
  await context.setOffline(true);
  try {
    await p.reload();
    await p.waitForSelector('body[data-ready=true]', { timeout: 20_000 });
    await openArchives(p, mixedPath);
    expectListingEqual(await p.evaluate(() => window.cdfPageListing()), cdfList(mixedPath));
  } finally {
    await context.setOffline(false);
    await p.close();
  }
});
