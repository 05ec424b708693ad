// Archives for the page's tests and benchmarks (bench/web_bench.mjs,
// bench/web_memory.mjs), written byte by byte, so that damage can be made
// too.
import fs from 'node:fs';

// A picture for previews: a 16 x 16 PNG of blue and orange squares, whole
// and sound, so that a browser decodes all of it.
export const pngBytes = Buffer.from(
  '89504e470d0a1a0a0000000d494844520000001000000010080200000090916836000000244944415478da63f83a8f1b' +
  '8e64fd6ec0112e718641a8811845c8e28351c3683c0c0a0d007f9c70901f67ac610000000049454e44ae426082', 'hex');

// An archive of `entries` ({name: Buffer|string, data: Buffer} or, for a
// damaged one, {name, offset, size}), laid out as create lays it out unless
// offsets are given; `tail` bytes are added at the end.
export function archiveBytes(entries, tail = Buffer.alloc(0)) {
  const records = Buffer.alloc(8 + 34 * entries.length);
  let at = records.length;
  const data = [];
  entries.forEach((e, i) => {
    const r = 8 + 34 * i;
    const name = Buffer.isBuffer(e.name) ? e.name : Buffer.from(e.name, 'utf8');
    name.copy(records, r, 0, Math.min(name.length, 13));
    const size = e.data ? e.data.length : e.size;
    const offset = e.offset !== undefined ? e.offset : at;
    records.writeUInt32LE(offset >>> 0, r + 13);
    records.writeUInt32LE(size >>> 0, r + 17);
    if (e.data) { data.push(e.data); at += e.data.length; }
  });
  return Buffer.concat([records, ...data, tail]);
}


// A damaged archive: data past the end, overlaps, an equal name, a record
// over the directory.
export function damagedArchiveBytes() {
  return archiveBytes([
    { name: 'GOOD.TXT', offset: 200, size: 10 },
    { name: 'PAST.END', offset: 205, size: 1000 },
    { name: 'good.txt', offset: 202, size: 4 },
    { name: 'OVER.DIR', offset: 20, size: 40 },
  ], Buffer.alloc(130, 0x41));
}

// Writes to `file` an archive of 4 GiB - 1 bytes, sparse: a small entry at
// the start (FIRST.TXT, "first bytes\n"), one of 3 GiB in the middle
// (HUGE.BIN: zeros the file system does not store) and the last 8 bytes as
// an entry of their own (LAST.BIN, "LASTBYTE").
export function writeSparseArchive(file) {
  const last = 0xFFFFFFFF - 8;
  const head = archiveBytes([
    { name: 'FIRST.TXT', offset: 8 + 34 * 3, size: 12 },
    { name: 'HUGE.BIN', offset: 0x10000000, size: 0xC0000000 },
    { name: 'LAST.BIN', offset: last, size: 8 },
  ]);
  const fd = fs.openSync(file, 'w');
  fs.writeSync(fd, head, 0, head.length, 0);
  fs.writeSync(fd, Buffer.from('first bytes\n'), 0, 12, 8 + 34 * 3);
  fs.writeSync(fd, Buffer.from('LASTBYTE'), 0, 8, last);
  fs.ftruncateSync(fd, 0xFFFFFFFF);
  fs.closeSync(fd);
}
