// Archives for the page's tests and benchmarks (bench/web_bench.mjs),
// written byte by byte, so that damage can be made too.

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

