// The page: tabs of open archives, the entry grid, preview, check, downloads
// and a new archive. Every rule about names and archives comes from the
// worker's WebAssembly module (the library); this file shows and saves.

const $ = (id) => document.getElementById(id);
const CDF_OK = 0;
const FLAG_NOT_UTF8 = 1, FLAG_MASKED = 2, FLAG_UNTERMINATED = 4;
const ROW = 28;
const MAX_SPACE = 8_000_000; // pixels of scroll height at most
const PREVIEW_TEXT = 64 * 1024, PREVIEW_HEX = 4096, PREVIEW_IMAGE = 64 * 1024 * 1024;
const number = new Intl.NumberFormat('en');

// ---- the worker ----------------------------------------------------------

const worker = new Worker(new URL('worker.js', import.meta.url), { type: 'module' });
let serial = 0;
const waiting = new Map();
let version = '';
const ready = new Promise((resolve) => {
  worker.addEventListener('message', (event) => {
    const m = event.data;
    if (m.ready) { version = m.version; resolve(); return; }
    if (m.progress !== undefined) { say(`Reading ${number.format(m.progress)} of ${number.format(m.of)} entries…`); return; }
    const done = waiting.get(m.reply);
    if (done) { waiting.delete(m.reply); done(m); }
  });
});

async function ask(op, fields = {}, transfer = []) {
  await ready;
  const id = ++serial;
  return new Promise((resolve, reject) => {
    waiting.set(id, (m) => (m.exception ? reject(new Error(m.exception)) : resolve(m)));
    worker.postMessage({ op, serial: id, ...fields }, transfer);
  });
}

// ---- state ---------------------------------------------------------------

const archives = []; // {id, file, count, listed, size, table, names, shown, ...}
let current = null;  // the archive shown, or null for the new archive
const tabs = $('tabs');

function say(text) { $('status').textContent = text; }
function bytes(n) { return `${number.format(n)} ${n === 1 ? 'byte' : 'bytes'}`; }
function hex8(n) { return n.toString(16).toUpperCase().padStart(8, '0'); }

function splitTexts(bytesOf) {
  const all = new TextDecoder().decode(bytesOf);
  const list = all.split('\0');
  list.pop(); // behind the last zero byte
  return list;
}

// ---- opening ---------------------------------------------------------------

async function openFiles(files) {
  for (const file of files) {
    say(`Opening ${file.name}…`);
    const started = performance.now();
    const r = await ask('open', { file });
    if (!r.id) {
      say(`${file.name}: ${r.error}`);
      continue;
    }
    const archive = {
      id: r.id, file, count: r.count, listed: r.listed, size: r.size, status: r.status, error: r.error,
      table: r.table, names: splitTexts(r.texts), shown: splitTexts(r.shown), listMs: r.listMs,
      view: null, order: null, sortKey: 'index', sortUp: true, filter: '', chosen: null,
      selected: new Uint8Array(r.listed), active: 0, reasons: new Map(), check: null,
    };
    archive.view = identity(archive.listed);
    archives.push(archive);
    addTab(archive);
    showArchive(archive);
    say(`${file.name}: ${number.format(archive.listed)} entries listed in ${(performance.now() - started).toFixed(0)} ms`);
    runCheck(archive);
  }
}

function identity(n) {
  const v = new Uint32Array(n);
  for (let i = 0; i < n; i++) v[i] = i;
  return v;
}

function addTab(archive) {
  const tab = document.createElement('button');
  tab.setAttribute('role', 'tab');
  tab.id = `tab-${archive.id}`;
  tab.setAttribute('aria-controls', 'panel-archive');
  tab.textContent = archive.file.name;
  tab.title = archive.file.name;
  tab.addEventListener('click', () => showArchive(archive));
  tabs.insertBefore(tab, $('tab-new'));
  archive.tab = tab;
}

function selectTab(tab) {
  for (const t of tabs.querySelectorAll('[role=tab]')) {
    const on = t === tab;
    t.setAttribute('aria-selected', String(on));
    t.tabIndex = on ? 0 : -1;
  }
}

tabs.addEventListener('keydown', (event) => {
  const all = [...tabs.querySelectorAll('[role=tab]')];
  let i = all.indexOf(document.activeElement);
  if (i < 0) return;
  if (event.key === 'ArrowRight') i = (i + 1) % all.length;
  else if (event.key === 'ArrowLeft') i = (i - 1 + all.length) % all.length;
  else if (event.key === 'Home') i = 0;
  else if (event.key === 'End') i = all.length - 1;
  else return;
  event.preventDefault();
  all[i].focus();
  all[i].click();
});

function showArchive(archive) {
  current = archive;
  selectTab(archive.tab);
  $('panel-new').hidden = true;
  const panel = $('panel-archive');
  panel.hidden = false;
  panel.setAttribute('aria-labelledby', archive.tab.id);
  $('filter').value = archive.filter;
  updateSortMarks();
  layoutGrid(true);
  updateSummary();
  showCheck(archive);
  showPreview();
}

function showNew() {
  current = null;
  selectTab($('tab-new'));
  $('panel-archive').hidden = true;
  $('panel-new').hidden = false;
}
$('tab-new').addEventListener('click', showNew);

$('close-archive').addEventListener('click', async () => {
  const archive = current;
  if (!archive) return;
  await ask('close', { id: archive.id });
  archive.tab.remove();
  archives.splice(archives.indexOf(archive), 1);
  if (archives.length > 0) showArchive(archives[archives.length - 1]);
  else showNew();
  (archives.length > 0 ? archives[archives.length - 1].tab : $('tab-new')).focus();
});

$('open-input').addEventListener('change', (event) => {
  openFiles([...event.target.files]);
  event.target.value = '';
});

// Files dropped on the new archive's zone become its entries; anywhere else
// they are archives to open.
document.addEventListener('dragover', (event) => { event.preventDefault(); document.body.classList.add('over'); });
document.addEventListener('dragleave', () => document.body.classList.remove('over'));
document.addEventListener('drop', (event) => {
  event.preventDefault();
  document.body.classList.remove('over');
  const files = [...(event.dataTransfer?.files || [])];
  if (files.length === 0) return;
  if (!$('panel-new').hidden && event.target.closest && event.target.closest('#panel-new')) addCreateFiles(files);
  else openFiles(files);
});

// ---- the grid ----------------------------------------------------------------

const grid = $('grid');
const rows = $('grid-rows');
const space = $('grid-space');

function reasonText(archive, code) {
  if (code === CDF_OK) return '';
  return archive.reasons.get(code) || '…';
}

async function loadReasons(archive) {
  const codes = new Set();
  for (let i = 0; i < archive.listed; i++) codes.add(archive.table[i * 4 + 2]);
  codes.delete(CDF_OK);
  if (codes.size === 0) return;
  const list = [...codes];
  const r = await ask('strerror', { codes: list });
  list.forEach((c, k) => archive.reasons.set(c, r.texts[k]));
  if (archive === current) renderRows();
}

function layoutGrid(reset) {
  const archive = current;
  const n = archive.view.length;
  space.style.height = `${Math.min(n * ROW, MAX_SPACE)}px`;
  grid.setAttribute('aria-rowcount', String(n));
  if (reset) grid.scrollTop = 0;
  if (archive.reasons.size === 0) loadReasons(archive);
  renderRows();
}

// The first row shown at the grid's scroll position; when the rows need more
// height than MAX_SPACE, the scroll bar moves through them in proportion.
function firstShown(n, visible) {
  const total = n * ROW;
  if (total <= MAX_SPACE) return Math.floor(grid.scrollTop / ROW);
  const room = MAX_SPACE - grid.clientHeight;
  return Math.floor((grid.scrollTop / Math.max(room, 1)) * Math.max(n - visible, 0));
}

function renderRows() {
  const archive = current;
  if (!archive) return;
  const n = archive.view.length;
  const visible = Math.ceil(grid.clientHeight / ROW) + 1;
  const first = Math.min(firstShown(n, visible), Math.max(n - visible + 1, 0));
  const last = Math.min(n, first + visible + 1);
  const top = n * ROW <= MAX_SPACE ? first * ROW : grid.scrollTop;
  rows.style.transform = `translateY(${top}px)`;
  const html = [];
  rows.replaceChildren();
  for (let k = first; k < last; k++) rows.append(rowElement(archive, k));
  return html;
}

function rowElement(archive, k) {
  const i = archive.view[k];
  const t = archive.table;
  const flags = t[i * 4 + 3];
  const refusal = t[i * 4 + 2];
  const row = document.createElement('div');
  row.className = 'r';
  row.setAttribute('role', 'row');
  row.id = `row-${k}`;
  row.setAttribute('aria-rowindex', String(k + 1));
  row.setAttribute('aria-selected', archive.selected[i] ? 'true' : 'false');
  row.dataset.k = String(k);
  if (k === archive.active) row.classList.add('active');
  const cell = (cls, text) => {
    const c = document.createElement('span');
    c.setAttribute('role', 'gridcell');
    c.className = cls;
    c.textContent = text;
    row.append(c);
    return c;
  };
  cell('c-sel', archive.selected[i] ? '✓' : '');
  cell('c-index', String(i));
  const name = cell('c-name', flags & FLAG_MASKED ? archive.shown[i] : archive.names[i]);
  name.title = archive.names[i];
  const mark = (text, title) => {
    const m = document.createElement('span');
    m.className = 'mark';
    m.textContent = text;
    m.title = title;
    name.append(m);
  };
  if (flags & FLAG_NOT_UTF8) mark('not UTF-8', 'The name is not UTF-8: shown with each byte read as Windows-1252');
  if (flags & FLAG_MASKED) mark('controls', 'The name holds control characters, each shown as ?');
  if (flags & FLAG_UNTERMINATED) mark('13 bytes', 'The name fills its 13-byte field without a zero byte');
  if (refusal !== CDF_OK) mark('!', reasonText(archive, refusal));
  cell('c-size', number.format(t[i * 4 + 1]));
  cell('c-offset', hex8(t[i * 4]));
  const why = cell('c-why', reasonText(archive, refusal));
  why.classList.add('why');
  return row;
}

grid.addEventListener('scroll', () => renderRows());
new ResizeObserver(() => { if (current) renderRows(); }).observe(grid);

function setActive(k, { extend = false, toggle = false } = {}) {
  const archive = current;
  const n = archive.view.length;
  if (n === 0) return;
  k = Math.max(0, Math.min(n - 1, k));
  archive.active = k;
  if (toggle) {
    const i = archive.view[k];
    archive.selected[i] = archive.selected[i] ? 0 : 1;
  }
  if (extend) archive.selected[archive.view[k]] = 1;
  // Keep the active row in sight.
  const total = n * ROW;
  if (total <= MAX_SPACE) {
    const top = k * ROW;
    if (top < grid.scrollTop) grid.scrollTop = top;
    else if (top + ROW > grid.scrollTop + grid.clientHeight) grid.scrollTop = top + ROW - grid.clientHeight;
  } else {
    const visible = Math.ceil(grid.clientHeight / ROW);
    grid.scrollTop = (k / Math.max(n - visible, 1)) * (MAX_SPACE - grid.clientHeight);
  }
  renderRows();
  grid.setAttribute('aria-activedescendant', `row-${k}`);
  updateSummary();
}

grid.addEventListener('keydown', (event) => {
  const archive = current;
  if (!archive) return;
  const page = Math.max(1, Math.floor(grid.clientHeight / ROW) - 1);
  const k = archive.active;
  const extend = event.shiftKey;
  switch (event.key) {
    case 'ArrowDown': setActive(k + 1, { extend }); break;
    case 'ArrowUp': setActive(k - 1, { extend }); break;
    case 'PageDown': setActive(k + page, { extend }); break;
    case 'PageUp': setActive(k - page, { extend }); break;
    case 'Home': setActive(0); break;
    case 'End': setActive(archive.view.length - 1); break;
    case ' ': setActive(k, { toggle: true }); break;
    case 'Enter': showPreview(); break;
    case 'd': case 'D': downloadEntry(); break;
    case 'a': case 'A':
      if (!(event.ctrlKey || event.metaKey)) return;
      selectAllShown();
      break;
    default: return;
  }
  event.preventDefault();
});

grid.addEventListener('click', (event) => {
  const row = event.target.closest('.r');
  if (!row) return;
  const k = Number(row.dataset.k);
  if (event.ctrlKey || event.metaKey) setActive(k, { toggle: true });
  else if (event.shiftKey) setActive(k, { extend: true });
  else {
    current.selected.fill(0);
    setActive(k, { toggle: true });
  }
  showPreview();
});

function selectAllShown() {
  const archive = current;
  const every = archive.view.every((i) => archive.selected[i]);
  for (const i of archive.view) archive.selected[i] = every ? 0 : 1;
  renderRows();
  updateSummary();
}

function selectedIndices(archive) {
  const out = [];
  for (let i = 0; i < archive.listed; i++) if (archive.selected[i]) out.push(i);
  return Uint32Array.from(out);
}

function updateSummary() {
  const archive = current;
  if (!archive) return;
  const t = archive.table;
  let total = 0;
  for (let i = 0; i < archive.listed; i++) total += t[i * 4 + 1];
  let shownTotal = 0;
  for (const i of archive.view) shownTotal += t[i * 4 + 1];
  const selected = selectedIndices(archive);
  let text = `${number.format(archive.listed)} ${archive.listed === 1 ? 'entry' : 'entries'}, ${bytes(total)} in all; ` +
    `archive ${bytes(archive.size)}.`;
  if (archive.filter) text += ` Shown: ${number.format(archive.view.length)}, ${bytes(shownTotal)}.`;
  text += ` Selected: ${number.format(selected.length)}.`;
  if (archive.status !== CDF_OK) text += ` Listing stopped: ${archive.error}.`;
  $('summary').textContent = text;
  $('zip-selected').disabled = selected.length === 0;
  $('download-entry').disabled = archive.view.length === 0;
}

// ---- sorting and filtering -------------------------------------------------

function sortKeyOf(archive, key) {
  const t = archive.table;
  switch (key) {
    case 'size': return (a, b) => t[a * 4 + 1] - t[b * 4 + 1] || a - b;
    case 'offset': return (a, b) => t[a * 4] - t[b * 4] || a - b;
    case 'why': return (a, b) => t[a * 4 + 2] - t[b * 4 + 2] || a - b;
    case 'name': {
      const names = archive.names;
      return (a, b) => (names[a] < names[b] ? -1 : names[a] > names[b] ? 1 : a - b);
    }
    default: return (a, b) => a - b;
  }
}

function applyView(archive) {
  let view = archive.chosen
    ? Uint32Array.from(identity(archive.listed).filter((i) => archive.chosen[i]))
    : identity(archive.listed);
  if (archive.sortKey !== 'index' || !archive.sortUp) {
    const compare = sortKeyOf(archive, archive.sortKey);
    view.sort(archive.sortUp ? compare : (a, b) => compare(b, a));
  }
  archive.view = view;
  archive.active = Math.min(archive.active, Math.max(view.length - 1, 0));
  layoutGrid(true);
  updateSummary();
}

function updateSortMarks() {
  for (const b of document.querySelectorAll('#grid-head button')) {
    const on = current && b.dataset.key === current.sortKey;
    if (on) b.setAttribute('aria-sort', current.sortUp ? 'ascending' : 'descending');
    else b.removeAttribute('aria-sort');
  }
}

for (const b of document.querySelectorAll('#grid-head button')) {
  b.addEventListener('click', () => {
    const archive = current;
    if (archive.sortKey === b.dataset.key) archive.sortUp = !archive.sortUp;
    else { archive.sortKey = b.dataset.key; archive.sortUp = true; }
    updateSortMarks();
    applyView(archive);
  });
}

let filterTimer = 0;
$('filter').addEventListener('input', () => {
  clearTimeout(filterTimer);
  filterTimer = setTimeout(runFilter, 150);
});
$('filter').addEventListener('keydown', (event) => {
  if (event.key === 'Enter') { clearTimeout(filterTimer); runFilter(); }
});

async function runFilter() {
  const archive = current;
  const pattern = $('filter').value;
  archive.filter = pattern;
  if (pattern === '') {
    archive.chosen = null;
  } else {
    const r = await ask('filter', { id: archive.id, pattern });
    if (archive.filter !== pattern) return; // typed on meanwhile
    archive.chosen = r.chosen;
  }
  applyView(archive);
  grid.dataset.filtered = pattern; // for tests: the view is up to date
}

// ---- the check -----------------------------------------------------------------

async function runCheck(archive) {
  const r = await ask('check', { id: archive.id });
  archive.check = r;
  if (archive === current) showCheck(archive);
}

function showCheck(archive) {
  const out = $('check-output');
  if (!archive.check) { out.textContent = 'Checking…'; delete out.dataset.done; return; }
  out.textContent = archive.check.output + archive.check.errors;
  out.dataset.done = String(archive.check.status);
}

// ---- preview -------------------------------------------------------------------

let previewShown = 0; // bytes of the entry shown so far
let previewUrl = null;

function activeEntry() {
  const archive = current;
  if (!archive || archive.view.length === 0) return null;
  const i = archive.view[archive.active];
  return { archive, i, offset: archive.table[i * 4], size: archive.table[i * 4 + 1], refusal: archive.table[i * 4 + 2] };
}

// Reads bytes [from, to) of the entry, as far as they lie in the archive.
async function readEntry(e, from, to) {
  const start = e.offset + from;
  const end = Math.min(e.offset + to, e.archive.file.size);
  if (start >= end) return new Uint8Array(0);
  return new Uint8Array(await e.archive.file.slice(start, end).arrayBuffer());
}

function imageType(b) {
  const starts = (...sig) => sig.every((x, k) => b[k] === x);
  if (starts(0x89, 0x50, 0x4E, 0x47)) return 'image/png';
  if (starts(0xFF, 0xD8, 0xFF)) return 'image/jpeg';
  if (starts(0x47, 0x49, 0x46, 0x38)) return 'image/gif';
  if (starts(0x42, 0x4D)) return 'image/bmp';
  if (starts(0x52, 0x49, 0x46, 0x46) && b[8] === 0x57 && b[9] === 0x45) return 'image/webp';
  return '';
}

function looksLikeText(b) {
  for (const x of b) if (x === 0) return false;
  return true;
}

function hexLines(b, base) {
  const lines = [];
  for (let at = 0; at < b.length; at += 16) {
    const part = b.subarray(at, at + 16);
    const hexPart = [...part].map((x) => x.toString(16).padStart(2, '0')).join(' ');
    const chars = [...part].map((x) => (x >= 0x20 && x < 0x7F ? String.fromCharCode(x) : '.')).join('');
    lines.push(`${(base + at).toString(16).padStart(8, '0')}  ${hexPart.padEnd(47)}  ${chars}`);
  }
  return lines.join('\n');
}

let previewGeneration = 0;

async function showPreview(more = false) {
  const generation = ++previewGeneration;
  const stale = () => generation !== previewGeneration; // a newer preview began
  const e = activeEntry();
  const body = $('preview-body');
  const note = $('preview-note');
  $('preview-more').hidden = true;
  if (!more) {
    body.replaceChildren();
    previewShown = 0;
    if (previewUrl) { URL.revokeObjectURL(previewUrl); previewUrl = null; }
  }
  if (!e) { note.textContent = 'No entry.'; return; }
  const name = e.archive.names[e.i];
  let mode = $('preview-mode').value;
  const head = await readEntry(e, 0, Math.min(e.size, 16));
  if (stale()) return;
  if (mode === 'auto' && !more) {
    const sample = await readEntry(e, 0, Math.min(e.size, 4096));
    if (stale()) return;
    mode = imageType(head) && e.size <= PREVIEW_IMAGE ? 'image' : looksLikeText(sample) ? 'text' : 'hex';
  } else if (mode === 'auto') {
    mode = body.dataset.mode;
  }
  body.dataset.mode = mode;
  const outside = e.offset + e.size > e.archive.file.size;
  let what = '';
  if (mode === 'image') {
    const blob = e.archive.file.slice(e.offset, Math.min(e.offset + e.size, e.archive.file.size), imageType(head) || 'image/png');
    previewUrl = URL.createObjectURL(blob);
    const img = document.createElement('img');
    img.alt = `Image of entry ${e.i} (${name})`;
    img.src = previewUrl;
    body.append(img);
    what = 'image';
    previewShown = e.size;
  } else if (mode === 'hex') {
    const b = await readEntry(e, previewShown, Math.min(e.size, previewShown + PREVIEW_HEX));
    if (stale()) return;
    let pre = body.querySelector('pre');
    if (!pre) { pre = document.createElement('pre'); body.append(pre); }
    pre.textContent += (previewShown ? '\n' : '') + hexLines(b, previewShown);
    previewShown += b.length;
    what = 'hex';
  } else {
    const b = await readEntry(e, previewShown, Math.min(e.size, previewShown + PREVIEW_TEXT));
    if (stale()) return;
    let encoding = mode === 'text' ? 'utf-8' : mode;
    let text;
    try {
      text = new TextDecoder(encoding, { fatal: true }).decode(b, { stream: previewShown + b.length < e.size });
    } catch {
      encoding = 'windows-1252';
      text = new TextDecoder(encoding).decode(b);
    }
    let pre = body.querySelector('pre');
    if (!pre) { pre = document.createElement('pre'); body.append(pre); }
    pre.textContent += text;
    previewShown += b.length;
    what = `text, ${encoding === 'utf-8' ? 'UTF-8' : 'Windows-1252'}`;
  }
  note.textContent = `Entry ${e.i} (${name}), ${bytes(e.size)}, as ${what}; ` +
    `${bytes(Math.min(previewShown, e.size))} shown.` +
    (outside ? ' The entry\u2019s data does not lie wholly in the archive.' : '');
  $('preview-more').hidden = previewShown >= e.size || mode === 'image' ||
    e.offset + previewShown >= e.archive.file.size;
}

$('preview-mode').addEventListener('change', () => showPreview());
$('preview-more').addEventListener('click', () => showPreview(true));

// ---- downloads -------------------------------------------------------------------

function save(blob, name) {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(blob);
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 60_000);
}

// Whether a browser saves a download of this name under another name or not
// at all: characters that browsers replace, leading and trailing full stops
// and spaces, and names that they refuse or change on Windows.
function browserChangesName(name) {
  if (/[\u0000-\u001f\u007f-\u009f"*/:<>?\\|~]/.test(name)) return true;
  if (/^[. ]|[. ]$/.test(name)) return true;
  const lower = name.toLowerCase();
  if (lower === 'desktop.ini' || lower === 'thumbs.db') return true;
  if (/\.(lnk|local|url|scf|sys|cpl)$/.test(lower)) return true;
  return /^(con|prn|aux|nul|com[0-9]|lpt[0-9])(\.|$)/.test(lower);
}

function warnAboutName(name) {
  const dialog = $('name-warning');
  $('name-warning-text').textContent =
    `Your browser will not save this file as \u201c${name}\u201d: it changes such names (replacing ` +
    'characters like * ? : " < > | / \\, dropping leading and trailing full stops and spaces) or ' +
    'does not save them at all. A zip keeps the name exactly.';
  dialog.showModal();
  $('name-warning-zip').focus();
  return new Promise((resolve) => {
    const done = (answer) => { dialog.close(); resolve(answer); };
    $('name-warning-zip').onclick = () => done('zip');
    $('name-warning-anyway').onclick = () => done('anyway');
    $('name-warning-cancel').onclick = () => done('cancel');
    dialog.oncancel = () => resolve('cancel');
  });
}

async function downloadEntry() {
  const e = activeEntry();
  if (!e) return;
  const name = e.archive.names[e.i];
  const why = e.refusal >= 20 && e.refusal <= 28 ? reasonText(e.archive, e.refusal) : '';
  if (why) {
    // A name that is no plain file name is refused, as extraction refuses it.
    say(`Entry ${e.i} (${name}): ${why}`);
    return;
  }
  if (e.offset + e.size > e.archive.file.size) {
    say(`Entry ${e.i} (${name}): ${reasonText(e.archive, e.refusal) || 'the entry\u2019s data does not lie wholly in the archive'}`);
    return;
  }
  if (browserChangesName(name)) {
    const answer = await warnAboutName(name);
    if (answer === 'cancel') { grid.focus(); return; }
    if (answer === 'zip') { await downloadZip(Uint32Array.of(e.i), `${e.archive.file.name}-entry-${e.i}.zip`); return; }
  }
  save(e.archive.file.slice(e.offset, e.offset + e.size, 'application/octet-stream'), name);
  say(`Downloading entry ${e.i} (${name}), ${bytes(e.size)}.`);
}

async function leftOut(archive, indices, verdicts) {
  const left = [];
  const codes = new Set();
  verdicts.forEach((v, k) => { if (v !== CDF_OK) { left.push(k); codes.add(v); } });
  if (left.length === 0) return '';
  const list = [...codes];
  const r = await ask('strerror', { codes: list });
  const text = new Map(list.map((c, k) => [c, r.texts[k]]));
  const shown = left.slice(0, 5).map((k) => `entry ${indices[k]} (${archive.names[indices[k]]}): ${text.get(verdicts[k])}`);
  return ` Left out ${number.format(left.length)}: ${shown.join('; ')}${left.length > 5 ? '; …' : ''}.`;
}

async function downloadZip(indices, name) {
  const archive = current;
  say(`Making ${name}…`);
  const started = performance.now();
  const r = await ask('zip', { id: archive.id, indices, progressEvery: 20000 });
  const ms = performance.now() - started;
  save(r.blob, name);
  say(`Downloading ${name}: ${number.format(r.count)} entries, ${bytes(r.blob.size)}, made in ${ms.toFixed(0)} ms.` +
    await leftOut(archive, indices, r.verdicts));
}

function zipName(archive, suffix) {
  return archive.file.name.replace(/\.cdf$/i, '') + suffix + '.zip';
}

$('download-entry').addEventListener('click', downloadEntry);
$('zip-selected').addEventListener('click', () => downloadZip(selectedIndices(current), zipName(current, '-selected')));
$('zip-all').addEventListener('click', () => downloadZip(identity(current.listed), zipName(current, '')));

// Extraction into a folder, where the browser lets a page write one.
if ('showDirectoryPicker' in window) $('extract-folder').hidden = false;
$('extract-folder').addEventListener('click', async () => {
  const archive = current;
  let indices = selectedIndices(archive);
  if (indices.length === 0) indices = identity(archive.listed);
  let folder;
  try {
    folder = await window.showDirectoryPicker({ mode: 'readwrite' });
  } catch {
    return; // cancelled
  }
  const { verdicts } = await ask('plan', { id: archive.id, indices });
  let done = 0;
  const failed = [];
  for (let k = 0; k < indices.length; k++) {
    if (verdicts[k] !== CDF_OK) continue;
    const i = indices[k];
    const name = archive.names[i];
    const offset = archive.table[i * 4], size = archive.table[i * 4 + 1];
    try {
      const handle = await folder.getFileHandle(name, { create: true });
      const out = await handle.createWritable();
      await out.write(archive.file.slice(offset, offset + size));
      await out.close(); // the file takes the new content only now, whole
      done++;
    } catch (error) {
      failed.push(`entry ${i} (${name}): ${error.message}`);
    }
    if (done % 500 === 0) say(`Extracting: ${number.format(done)} of ${number.format(indices.length)}…`);
  }
  say(`Extracted ${number.format(done)} ${done === 1 ? 'entry' : 'entries'} into ${folder.name}.` +
    (failed.length ? ` Failed ${failed.length}: ${failed.slice(0, 5).join('; ')}.` : '') +
    await leftOut(archive, indices, verdicts));
});

// ---- a new archive -----------------------------------------------------------------

let createFiles = [];

function addCreateFiles(files) {
  createFiles = createFiles.concat(files);
  refreshCreate();
}

async function refreshCreate() {
  const r = await ask('createList', { files: createFiles });
  const body = $('create-table').tBodies[0];
  body.replaceChildren();
  let taken = 0;
  createFiles.forEach((file, k) => {
    const tr = document.createElement('tr');
    const ok = r.verdicts[k] === CDF_OK;
    taken += ok ? 1 : 0;
    const td = (text) => { const c = document.createElement('td'); c.textContent = text; tr.append(c); return c; };
    td(file.name);
    td(number.format(file.size));
    const verdict = td(ok ? 'stored' : `refused: ${r.texts[k]}`);
    if (!ok) verdict.className = 'refused';
    const remove = document.createElement('button');
    remove.textContent = 'Remove';
    remove.setAttribute('aria-label', `Remove ${file.name}`);
    remove.addEventListener('click', () => {
      createFiles.splice(k, 1);
      refreshCreate().then(() => $('create-input').focus());
    });
    td('').append(remove);
    body.append(tr);
  });
  const refused = createFiles.length - taken;
  $('create-summary').textContent = createFiles.length === 0 ? 'No files yet.'
    : `${number.format(taken)} ${taken === 1 ? 'entry' : 'entries'}, archive of ${bytes(r.size)}` +
      (refused ? `; ${number.format(refused)} refused, not stored` : '');
  $('create-download').disabled = taken === 0 || refused > 0;
  $('create-clear').disabled = createFiles.length === 0;
  $('create-download').title = refused > 0 ? 'Remove the refused files first' : '';
}

$('create-input').addEventListener('change', (event) => {
  addCreateFiles([...event.target.files]);
  event.target.value = '';
});
$('drop-zone').addEventListener('dragover', (event) => { event.preventDefault(); $('drop-zone').classList.add('over'); });
$('drop-zone').addEventListener('dragleave', () => $('drop-zone').classList.remove('over'));
$('create-clear').addEventListener('click', () => { createFiles = []; refreshCreate(); });
$('create-download').addEventListener('click', async () => {
  const name = $('create-name').value || 'new.cdf';
  say(`Writing ${name}…`);
  const r = await ask('createWrite');
  if (r.status !== CDF_OK) { say(`${name}: ${r.error}`); return; }
  save(r.blob, name);
  say(`Downloading ${name}, ${bytes(r.blob.size)}.`);
});

// What the grid of the archive shown is made of, for the page's tests: each
// listed entry as `cdf list --json` gives it, less name_hex.
window.cdfPageListing = () => {
  const archive = current;
  if (!archive) return null;
  const out = [];
  for (let i = 0; i < archive.listed; i++) {
    const t = archive.table;
    out.push({ index: i, name: archive.names[i], offset: t[i * 4], size: t[i * 4 + 1],
      in_archive: t[i * 4] + t[i * 4 + 1] <= archive.size, refusal: t[i * 4 + 2] });
  }
  return { count: archive.count, view: [...archive.view], entries: out };
};

// ---- start ---------------------------------------------------------------------

refreshCreate();
showNew();
ready.then(() => {
  document.body.dataset.ready = 'true';
  document.title = `CDF archives (library ${version})`;
});
if ('serviceWorker' in navigator && location.protocol !== 'file:') {
  navigator.serviceWorker.register('offline.js').catch(() => {});
}
