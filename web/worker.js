// The page's worker: holds the WebAssembly module (cdfweb.js, the library
// and what the page takes of cdf), mounts each chosen File read-only
// (WORKERFS: read by position, never loaded whole), and answers the page's
// requests. Every rule about names, records and archives is the module's;
// this file only moves bytes and builds zips.
import createCdfModule from './cdfweb.js';

let output = []; // the parts of an archive being written (Module.onOutput)
const M = await createCdfModule({
  onOutput(chunk) { output.push(chunk); },
  print() {},
  printErr() {},

});
const FS = M.FS;
// The size of the module's memory, for the page's benchmarks.
self.cdfWasmBytes = () => M.HEAPU8.buffer.byteLength;
const C = {
  strerror: M.cwrap('cdfweb_strerror', 'string', ['number']),
  version: M.cwrap('cdfweb_version', 'string', []),
  open: M.cwrap('cdfweb_open', 'number', ['string']),
  close: M.cwrap('cdfweb_close', null, ['number']),
  count: M.cwrap('cdfweb_count', 'number', ['number']),
  size: M.cwrap('cdfweb_size', 'number', ['number']),
  list: M.cwrap('cdfweb_list', 'number', ['number']),
  listed: M.cwrap('cdfweb_listed', 'number', ['number']),
  table: M.cwrap('cdfweb_table', 'number', ['number']),
  texts: M.cwrap('cdfweb_texts', 'number', ['number']),
  textsSize: M.cwrap('cdfweb_texts_size', 'number', ['number']),
  shown: M.cwrap('cdfweb_shown', 'number', ['number']),
  shownSize: M.cwrap('cdfweb_shown_size', 'number', ['number']),
  filter: M.cwrap('cdfweb_filter', 'number', ['number', 'string']),
  chosen: M.cwrap('cdfweb_chosen', 'number', ['number']),
  plan: M.cwrap('cdfweb_plan', 'number', ['number', 'number', 'number', 'number']),
  check: M.cwrap('cdfweb_check', 'number', ['string', 'number']),
  checkOutput: M.cwrap('cdfweb_check_output', 'string', []),
  checkErrors: M.cwrap('cdfweb_check_errors', 'string', []),
  writerNew: M.cwrap('cdfweb_writer_new', 'number', []),
  writerFree: M.cwrap('cdfweb_writer_free', null, ['number']),
  writerAdd: M.cwrap('cdfweb_writer_add', 'number', ['number', 'string', 'string']),
  writerSize: M.cwrap('cdfweb_writer_size', 'number', ['number']),
  writerWrite: M.cwrap('cdfweb_writer_write', 'number', ['number']),
  crc32: M.cwrap('cdfweb_crc32', 'number', ['number', 'number', 'number']),
};

const CDF_OK = 0;
const CDF_ERR_CANCELLED = 4;
const WINDOW = 4 * 1024 * 1024; // bytes read at once while a zip is built
const KEEP_BELOW = 64 * 1024;   // entries copied into the zip; larger ones are slices
const COPIES_AT_MOST = 16 * 1024 * 1024; // bytes of those kept between a zip's two passes

const reader = new FileReaderSync();
const archives = new Map(); // id -> {file, path, mount}

// Reads ahead: each read of a File through WORKERFS is a FileReaderSync
// call, which costs about a millisecond however small, and the library
// reads a directory in blocks of some 68 KiB (twice: the scan, then the
// listing). Reads smaller than READ_AHEAD are served from one block of
// READ_AHEAD bytes, read at once; a File's bytes never change.
const READ_AHEAD = 4 * 1024 * 1024;
let ahead = { contents: null, start: 0, bytes: new Uint8Array(0) };
M.WORKERFS.stream_ops.read = (stream, buffer, offset, length, position) => {
  const contents = stream.node.contents;
  if (position >= contents.size) return 0;
  const n = Math.min(length, contents.size - position);
  if (n >= READ_AHEAD) {
    buffer.set(new Uint8Array(reader.readAsArrayBuffer(contents.slice(position, position + n))), offset);
    return n;
  }
  if (ahead.contents !== contents || position < ahead.start || position + n > ahead.start + ahead.bytes.length) {
    const end = Math.min(position + READ_AHEAD, contents.size);
    ahead = { contents, start: position, bytes: new Uint8Array(reader.readAsArrayBuffer(contents.slice(position, end))) };
  }
  buffer.set(ahead.bytes.subarray(position - ahead.start, position - ahead.start + n), offset);
  return n;
};
let mounts = 0;

// Mounts `files` read-only in a folder of their own: its path.
function mount(files) {
  const folder = `/m${++mounts}`;
  FS.mkdir(folder);
  FS.mount(M.WORKERFS, { files }, folder);
  return folder;
}

function unmount(folder) {
  FS.unmount(folder);
  FS.rmdir(folder);
}

// A copy of `size` bytes of the module's memory at `pointer`.
function bytesAt(pointer, size) {
  return M.HEAPU8.slice(pointer, pointer + size);
}

function open(file) {
  const folder = mount([file]);
  const path = `${folder}/${file.name}`;
  const started = performance.now();
  const id = C.open(path);
  if (id < 0) {
    unmount(folder);
    return { status: -id, error: C.strerror(-id) };
  }
  const status = C.list(id);
  const n = C.listed(id);
  const table = new Uint32Array(M.HEAPU8.buffer, C.table(id), n * 4).slice();
  const texts = bytesAt(C.texts(id), C.textsSize(id));
  const shown = bytesAt(C.shown(id), C.shownSize(id));
  const listMs = performance.now() - started;
  const names = new TextDecoder().decode(texts).split('\0');
  archives.set(id, { file, path, folder, names });
  return {
    id, status, error: status === CDF_OK ? '' : C.strerror(status),
    count: C.count(id), listed: n, size: C.size(id), table, texts, shown, listMs,
    transfer: [table.buffer, texts.buffer, shown.buffer],
  };
}

function close(id) {
  const archive = archives.get(id);
  if (archive) {
    C.close(id);
    unmount(archive.folder);
    archives.delete(id);
  }
  return {};
}

function filter(id, pattern) {
  const chosenCount = C.filter(id, pattern);
  const chosen = bytesAt(C.chosen(id), C.listed(id));
  return { chosenCount, chosen, transfer: [chosen.buffer] };
}

function check(id) {
  const { path } = archives.get(id);
  const status = C.check(path, 0);
  return { status, output: C.checkOutput(), errors: C.checkErrors() };
}

// The verdicts of cdfweb_plan for `indices` (a Uint32Array).
function plan(id, indices) {
  const n = indices.length;
  const at = M._malloc(Math.max(n, 1) * 8);
  M.HEAPU32.set(indices, at / 4);
  C.plan(id, at, n, at + n * 4);
  const verdicts = new Int32Array(M.HEAPU8.buffer, at + n * 4, n).slice();
  M._free(at);
  return verdicts;
}

// ---- zip -----------------------------------------------------------------

// Room in the module's memory for one window, where its CRC-32 is computed.
let crcRoom = 0;

// The CRC-32 of `bytes` continued from `crc` (0 to start), by the module.
function crc32(bytes, crc) {
  if (!crcRoom) crcRoom = M._malloc(WINDOW);
  let c = crc;
  for (let at = 0; at < bytes.length; at += WINDOW) {
    const part = bytes.subarray(at, Math.min(at + WINDOW, bytes.length));
    M.HEAPU8.set(part, crcRoom);
    c = C.crc32(c, crcRoom, part.length) >>> 0;
  }
  return c;
}

// Reads of a zip's data go through a buffer of their own, filled by the
// browser: a `fetch` of the bytes' blob URL, read by a "byob" reader (one
// brings its own buffer), fills the same memory each time. Other ways
// of reading a File make a new buffer per piece (FileReaderSync, a blob's
// stream, arrayBuffer), which the collector frees late: some hundreds of MB
// at once while 3 GiB are read, up to about 2 GB in Chromium.
//
// Calls `use(view)` for the bytes of `blob` in order, in pieces of at most
// the size of `buffer` (an ArrayBuffer) read into it; the buffer to use
// next (the same memory, as a reader hands it back).
async function readThrough(blob, buffer, use) {
  const url = URL.createObjectURL(blob);
  try {
    const reader = (await fetch(url)).body.getReader({ mode: 'byob' });
    for (;;) {
      const { done, value } = await reader.read(new Uint8Array(buffer));
      if (!value) return new ArrayBuffer(WINDOW); // the reader kept the buffer
      buffer = value.buffer;
      if (done) return buffer;
      use(value);
    }
  } finally {
    URL.revokeObjectURL(url);
  }
}

// The bytes of a File by windows of WINDOW bytes, each read whole into one
// buffer: `holds` says whether the window read last holds the `size` bytes
// (at most WINDOW) at `offset`, `fill` reads the window that starts there,
// and `view` gives them, valid until the next `fill`.
class Windows {
  constructor(file) {
    this.file = file; this.start = 0; this.end = 0;
    this.buffer = null; this.bytes = null; // the buffer made at the first fill
  }

  holds(offset, size) { return this.bytes !== null && offset >= this.start && offset + size <= this.end; }

  async fill(offset, size) {
    this.bytes = null;
    if (!this.buffer) this.buffer = new ArrayBuffer(WINDOW);
    const end = Math.min(offset + WINDOW, this.file.size);
    let filled = 0, done = false;
    const url = URL.createObjectURL(this.file.slice(offset, end));
    try {
      const reader = (await fetch(url)).body.getReader({ mode: 'byob' });
      while (!done && filled < end - offset) {
        const got = await reader.read(new Uint8Array(this.buffer, filled));
        if (!got.value) { this.buffer = new ArrayBuffer(WINDOW); break; } // the reader kept the buffer
        this.buffer = got.value.buffer;
        filled += got.value.length;
        done = got.done;
      }
      if (!done) await reader.cancel();
    } finally {
      URL.revokeObjectURL(url);
    }
    if (filled < size) throw new Error(`the archive gave ${filled} bytes at ${offset}, not ${size}`);
    this.start = offset;
    this.end = offset + filled;
    this.bytes = new Uint8Array(this.buffer, 0, filled);
  }

  view(offset, size) { return this.bytes.subarray(offset - this.start, offset - this.start + size); }
}

// The buffer of readThrough's reads, made when first needed.
let through = null;

// The CRC-32 of `blob`, read through the one buffer.
async function throughCrc(blob) {
  // A read that failed kept the buffer it was given (left detached).
  if (!through || through.byteLength === 0) through = new ArrayBuffer(WINDOW);
  let crc = 0;
  through = await readThrough(blob, through, (bytes) => { crc = crc32(bytes, crc); });
  return crc;
}

// A growing buffer of the zip's own bytes (headers and small entries),
// handed on as Blobs of a MiB (a Blob copies the bytes it is made of,
// so one buffer serves throughout).
class Parts {
  constructor() { this.parts = []; this.buf = new Uint8Array(1 << 20); this.len = 0; this.total = 0; }
  room(n) {
    if (this.len + n > this.buf.length) {
      this.flush();
      if (n > this.buf.length) this.buf = new Uint8Array(n);
    }
  }
  bytes(b) { this.room(b.length); this.buf.set(b, this.len); this.len += b.length; this.total += b.length; }
  blob(b) { this.flush(); this.parts.push(b); this.total += b.size; }
  flush() {
    if (this.len > 0) { this.parts.push(new Blob([this.buf.subarray(0, this.len)])); this.len = 0; }
  }
}

class Writer {
  constructor() { this.a = []; }
  u16(v) { this.a.push(v & 0xFF, (v >>> 8) & 0xFF); }
  u32(v) { this.a.push(v & 0xFF, (v >>> 8) & 0xFF, (v >>> 16) & 0xFF, (v >>> 24) & 0xFF); }
  u64(v) { this.u32(v % 0x100000000); this.u32(Math.floor(v / 0x100000000)); }
  raw(b) { for (const x of b) this.a.push(x); }
  get bytes() { return Uint8Array.from(this.a); }
}

const FULL32 = 0xFFFFFFFF;
const DOS_DATE = (0 << 9) | (1 << 5) | 1; // 1980-01-01, the earliest a zip holds

// A stored zip of the entries `indices` of archive `id`, in that order,
// with each entry's name as text (UTF-8). The data are read in windows of
// WINDOW bytes in the order of their offsets to compute their CRC-32; the
// entries below KEEP_BELOW are copied into the zip (kept from those windows
// up to COPIES_AT_MOST bytes in all, the others read again in the zip's
// order), larger ones stay slices of the archive's File, read by the
// browser as it saves the zip.
// Zip64 records wherever a size, an offset or the count needs them.
async function zip(id, indices, progressEvery) {
  const { file, names } = archives.get(id);
  const verdicts = plan(id, indices);
  const table = archiveTables.get(id);
  const kept = [];
  for (let k = 0; k < indices.length; k++) if (verdicts[k] === CDF_OK) kept.push(k);
  const crcs = new Uint32Array(indices.length);
  const copies = new Array(indices.length);
  let copied = 0;
  // By offset, so that one window serves many entries.
  const byOffset = kept.slice().sort((x, y) => table[indices[x] * 4] - table[indices[y] * 4]);
  const windows = new Windows(file);
  let done = 0;
  for (const k of byOffset) {
    const offset = table[indices[k] * 4], size = table[indices[k] * 4 + 1];
    if (size > WINDOW) {
      crcs[k] = await throughCrc(file.slice(offset, offset + size));
    } else {
      if (!windows.holds(offset, size)) await windows.fill(offset, size);
      const bytes = windows.view(offset, size);
      crcs[k] = crc32(bytes, 0);
      if (size < KEEP_BELOW && copied + size <= COPIES_AT_MOST) {
        copies[k] = bytes.slice();
        copied += size;
      }
    }
    if (progressEvery && ++done % progressEvery === 0) {
      postMessage({ progress: done, of: kept.length });
    }
  }
  const encoder = new TextEncoder();
  const parts = new Parts();
  const central = new Parts();
  const again = new Windows(file);
  for (const k of kept) {
    const offset = table[indices[k] * 4], size = table[indices[k] * 4 + 1];
    const name = encoder.encode(names[indices[k]]);
    const at = parts.total;
    const big = size >= FULL32 || at >= FULL32;
    const local = new Writer();
    local.u32(0x04034b50); local.u16(big ? 45 : 20); local.u16(0x0800); local.u16(0);
    local.u16(0); local.u16(DOS_DATE); local.u32(crcs[k]);
    local.u32(size >= FULL32 ? FULL32 : size); local.u32(size >= FULL32 ? FULL32 : size);
    local.u16(name.length); local.u16(size >= FULL32 ? 20 : 0); local.raw(name);
    if (size >= FULL32) { local.u16(1); local.u16(16); local.u64(size); local.u64(size); }
    parts.bytes(local.bytes);
    if (copies[k]) {
      parts.bytes(copies[k]);
      copies[k] = undefined;
    } else if (size < KEEP_BELOW) {
      // Past COPIES_AT_MOST: read again, in the zip's order.
      if (!again.holds(offset, size)) await again.fill(offset, size);
      parts.bytes(again.view(offset, size));
    } else {
      parts.blob(file.slice(offset, offset + size));
    }
    const extra = new Writer();
    if (size >= FULL32) { extra.u64(size); extra.u64(size); }
    if (at >= FULL32) extra.u64(at);
    const extraBytes = extra.bytes;
    const head = new Writer();
    head.u32(0x02014b50); head.u16(0x0300 | 45); head.u16(big ? 45 : 20); head.u16(0x0800);
    head.u16(0); head.u16(0); head.u16(DOS_DATE); head.u32(crcs[k]);
    head.u32(size >= FULL32 ? FULL32 : size); head.u32(size >= FULL32 ? FULL32 : size);
    head.u16(name.length); head.u16(extraBytes.length ? extraBytes.length + 4 : 0);
    head.u16(0); head.u16(0); head.u16(0);
    head.u32(0o100644 * 0x10000); // a regular file, rw-r--r--
    head.u32(at >= FULL32 ? FULL32 : at); head.raw(name);
    if (extraBytes.length) { head.u16(1); head.u16(extraBytes.length); head.raw(extraBytes); }
    central.bytes(head.bytes);
  }
  central.flush();
  const cdStart = parts.total;
  for (const p of central.parts) parts.blob(p);
  const cdSize = central.total;
  const count = kept.length;
  const end = new Writer();
  if (count >= 0xFFFF || cdStart >= FULL32 || cdSize >= FULL32) {
    const zip64At = cdStart + cdSize;
    end.u32(0x06064b50); end.u64(44); end.u16(0x0300 | 45); end.u16(45);
    end.u32(0); end.u32(0); end.u64(count); end.u64(count); end.u64(cdSize); end.u64(cdStart);
    end.u32(0x07064b50); end.u32(0); end.u64(zip64At); end.u32(1);
  }
  end.u32(0x06054b50); end.u16(0); end.u16(0);
  end.u16(Math.min(count, 0xFFFF)); end.u16(Math.min(count, 0xFFFF));
  end.u32(Math.min(cdSize, FULL32)); end.u32(Math.min(cdStart, FULL32)); end.u16(0);
  parts.bytes(end.bytes);
  parts.flush();
  const blob = new Blob(parts.parts, { type: 'application/zip' });
  return { blob, verdicts, count };
}

// The tables of the archives, kept for zip's offsets and sizes.
const archiveTables = new Map();

// ---- a new archive -------------------------------------------------------

let creation = null; // {folder, writer}

// Takes `files` as the entries of a new archive, in order, each named by
// its file name: the library's verdict for each (CDF_OK or why create
// refuses it) and the new archive's size.
function createList(files) {
  if (creation) {
    C.writerFree(creation.writer);
    for (const sub of creation.subs) unmount(sub);
    FS.rmdir(creation.folder);
    creation = null;
  }
  const writer = C.writerNew();
  if (writer < 0) {
    return { verdicts: files.map(() => -writer), texts: files.map(() => C.strerror(-writer)), size: 8 };
  }
  // One folder per file, so that files of one name from several folders
  // can all be dropped; the library refuses the second such name itself.
  const folder = `/m${++mounts}`;
  FS.mkdir(folder);
  const paths = files.map((file, i) => {
    const sub = `${folder}/${i}`;
    FS.mkdir(sub);
    FS.mount(M.WORKERFS, { files: [file] }, sub);
    return `${sub}/${file.name}`;
  });
  creation = { folder, subs: paths.map((p) => p.slice(0, p.lastIndexOf('/'))), writer };
  const verdicts = files.map((file, i) => C.writerAdd(writer, file.name, paths[i]));
  return { verdicts, texts: verdicts.map((v) => C.strerror(v)), size: C.writerSize(writer) };
}

function createWrite() {
  if (!creation) return { status: 1, error: C.strerror(1) };
  output = [];
  const status = C.writerWrite(creation.writer);
  const parts = output;
  output = [];
  if (status !== CDF_OK) return { status, error: C.strerror(status) };
  return { status, blob: new Blob(parts, { type: 'application/octet-stream' }) };
}

// ---- requests ------------------------------------------------------------

const handlers = {
  open: (m) => {
    const r = open(m.file);
    if (r.id) archiveTables.set(r.id, r.table.slice());
    return r;
  },
  close: (m) => { archiveTables.delete(m.id); return close(m.id); },
  filter: (m) => filter(m.id, m.pattern),
  check: (m) => check(m.id),
  zip: (m) => zip(m.id, m.indices, m.progressEvery || 0),
  plan: (m) => ({ verdicts: plan(m.id, m.indices) }),
  createList: (m) => createList(m.files),
  createWrite: () => createWrite(),
  strerror: (m) => ({ texts: m.codes.map((c) => C.strerror(c)) }),
};

onmessage = async (event) => {
  const m = event.data;
  let reply;
  try {
    reply = await handlers[m.op](m);
  } catch (e) {
    reply = { exception: String(e && e.stack || e) };
  }
  const transfer = reply.transfer || [];
  delete reply.transfer;
  postMessage({ reply: m.serial, ...reply }, transfer);
};

postMessage({ ready: true, version: C.version() });
