"""Listing, lookups and reading, against cdf list --json and cdf extract on
the same archives."""

import os
import pathlib

import pytest

import cdfarchive
from conftest import build, cdf, cdf_listing, pack, tree

# Archives whose listing and extraction cdf and the package must agree on.
ARCHIVES = {
    "plain": pack([(b"README.TXT", b"read me\n"), (b"Data.Bin", bytes(range(256))),
                   (b"EMPTY", b"")]),
    # Not UTF-8: read as Windows-1252 (0xC9 is E acute, 0x81 undefined there).
    "not-utf8": pack([(b"CAF\xc9.TXT", b"1"), (b"X\x81", b"2"), (b"caf\xc3\xa9.txt", b"3"),
                      (b"A\xff", b"4")]),
    # Refused as file names, and equal but for case: the first of a name wins.
    "hostile": pack([(b"a/b", b"1"), (b"C\\x", b"2"), (b"d:e", b"3"),
                     (b"same", b"5"), (b"SAME", b"6"), (b"ok", b"7")]),
    # Data past the end, and a name field without a zero byte.
    "outside": build([(b"PAST", 8 + 34 * 3, 1000), (b"ABCDEFGHIJKLM", 8 + 34 * 3, 2),
                      (b"IN", 8 + 34 * 3, 3)], b"xyz"),
}


@pytest.fixture(params=sorted(ARCHIVES))
def archive_path(request, write):
    return write(request.param + ".cdf", ARCHIVES[request.param])


def test_listing_matches_cdf_list_json(archive_path):
    listed = cdf_listing(archive_path)
    with cdfarchive.open(archive_path) as archive:
        entries = archive.entries()
        assert len(archive) == len(listed)
        assert [e.name for e in archive] == [e["name"] for e in listed]
        assert archive.names() == [e["name"] for e in listed]
        got = [{"index": e.index, "name": e.name, "name_hex": e.raw_name.hex(),
                "offset": e.offset, "size": e.size,
                "in_archive": e.refusal != cdfarchive.Status.DATA_OUTSIDE,
                "extractable": e.extractable} for e in entries]
        for g, e in zip(got, entries):
            g["in_archive"] = e.offset + e.size <= archive.size
    # cdf's "extractable" is the name's alone; an Entry's is the library's
    # refusal, of the name and then of the data.
    want = [{k: e[k] for k in ("index", "name", "name_hex", "offset", "size", "in_archive")}
            for e in listed]
    for w, e in zip(want, listed):
        w["extractable"] = e["extractable"] and e["in_archive"]
    assert got == want


def test_extract_all_matches_cdf_extract(archive_path, tmp_path):
    ours, theirs = tmp_path / "ours", tmp_path / "theirs"
    ours.mkdir()
    theirs.mkdir()
    cdf("extract", "-q", "-C", theirs, archive_path, check=False)
    with cdfarchive.open(archive_path) as archive:
        results = archive.extract_all(ours, check=False)
        for result in results:
            if result.outcome == "extracted":
                assert pathlib.Path(result.path).read_bytes() == archive.read(result.entry)
    assert tree(ours) == tree(theirs)
    assert tree(ours)  # every archive here has something to extract


def test_outcomes_of_extract_all(write, tmp_path):
    path = write("h.cdf", ARCHIVES["hostile"])
    with cdfarchive.open(path) as archive:
        with pytest.raises(cdfarchive.ExtractError) as raised:
            (tmp_path / "out").mkdir()
            archive.extract_all(tmp_path / "out")
        results = raised.value.results
        assert [(r.entry.raw_name, r.outcome) for r in results] == [
            (b"a/b", "failed"), (b"C\\x", "failed"), (b"d:e", "failed"),
            (b"same", "extracted"), (b"SAME", "skipped"), (b"ok", "extracted")]
        assert [type(r.error) for r in raised.value.failures] == [cdfarchive.BadName] * 3
        assert [r.error.status for r in raised.value.failures] == [
            cdfarchive.Status.NAME_SLASH, cdfarchive.Status.NAME_BACKSLASH,
            cdfarchive.Status.NAME_COLON]
        assert str(raised.value) == "3 of 6 entries not extracted; the first: 'a/b': the name holds a slash"
        assert results[5].path == os.path.join(tmp_path / "out", "ok")
        # Kept, not replaced, with replace=False; bytes folders give bytes paths.
        (tmp_path / "out" / "ok").write_bytes(b"mine")
        again = archive.extract_all(os.fsencode(tmp_path / "out"), replace=False, check=False)
        assert again[5].outcome == "kept" and again[5].path == os.fsencode(tmp_path / "out" / "ok")
        assert (tmp_path / "out" / "ok").read_bytes() == b"mine"
    assert sorted(os.listdir(tmp_path / "out")) == ["ok", "same"]


def test_entry_fields(write):
    path = write("a.cdf", ARCHIVES["not-utf8"] )
    with cdfarchive.open(path) as archive:
        first, undefined, utf8, high = archive
    assert (first.index, first.name, first.raw_name, first.offset, first.size) == \
        (0, "CAF\u00c9.TXT", b"CAF\xc9.TXT", 8 + 34 * 4, 1)
    assert undefined.name == "X\x81"
    assert utf8.name == "caf\u00e9.txt"
    assert high.name == "A\u00ff"
    assert first.extractable and first.refusal is None and first.reason is None
    assert first.tail == bytes(13)
    assert repr(first) == "<cdfarchive.Entry 0 'CAFÉ.TXT' offset=144 size=1>"
    assert cdfarchive.name_to_text(b"CAF\xc9.TXT") == first.name
    with pytest.raises(TypeError):
        cdfarchive.Entry()


def test_refusals_of_entries(write):
    with cdfarchive.open(write("o.cdf", ARCHIVES["outside"])) as archive:
        past, full, inside = archive
    assert (past.extractable, past.refusal, past.reason) == (
        False, cdfarchive.Status.DATA_OUTSIDE,
        "the entry's data does not lie wholly in the archive")
    assert full.raw_name == b"ABCDEFGHIJKLM" and full.extractable
    assert inside.extractable
    with cdfarchive.open(write("h.cdf", ARCHIVES["hostile"])) as archive:
        assert [e.refusal for e in archive] == [
            cdfarchive.Status.NAME_SLASH, cdfarchive.Status.NAME_BACKSLASH,
            cdfarchive.Status.NAME_COLON, None, None, None]


def test_lookups_ignore_ascii_case_only(write):
    with cdfarchive.open(write("a.cdf", ARCHIVES["not-utf8"] + b"")) as archive:
        assert archive.find("CAFÉ.TXT") is None  # str is UTF-8; the stored name is not
        assert archive.find(b"caf\xc9.txt").index == 0  # ASCII letters fold, 0xC9 stays
        assert archive.find("CAFé.TXT").index == 2  # é is C3 A9 in both
        assert archive.find("CAFÉ.txt") is None  # É (C3 89) is not é (C3 A9)
        assert archive[b"a\xff"].index == 3
        assert "a\udcff" in archive  # os.fsdecode's form of the byte 0xFF
        assert "nothing" not in archive and 3 not in archive
    with cdfarchive.open(write("h.cdf", ARCHIVES["hostile"])) as archive:
        assert archive["SaMe"].raw_name == b"same"  # the first of a name
        assert archive.find("waytoolongname.txt") is None
        with pytest.raises(ValueError):
            archive.find("a\0b")
        with pytest.raises(TypeError):
            archive.find(3.5)


def lookup_fixture():
    """Names for many lookups: equal but for case at scattered places, bytes
    that are no ASCII letters (0x80-0xFF, whose case nothing folds), full
    13-byte name fields, and one entry per name that no other entry has."""
    import random
    rng = random.Random(7)
    names = []
    for i in range(1500):
        base = b"N%04d" % i + bytes([0x41 + i % 26, 0xC0 + i % 64])
        names.append(base + b".X" if i % 5 else (base + b"ABCDEFGH")[:13])
    for i in rng.sample(range(1500), 300):  # later entries of an earlier name
        names.append(names[i].swapcase())
    rng.shuffle(names)
    return names


def test_repeated_lookups_find_what_one_lookup_finds(write):
    names = lookup_fixture()
    path = write("many.cdf", pack([(n, b"") for n in names]))
    queries = names + [n.swapcase() for n in names] + [n.lower() for n in names[:200]]
    queries += [n.replace(b"N", b"M") for n in names[:200]] + [b"N0001", b"N0001AB.X\xc1"]
    queries += [bytes([n[0], n[1] ^ 0x20]) + n[2:] for n in names[:50]]  # a digit's bit
    with cdfarchive.open(path) as archive:
        got = [archive.find(q) for q in queries]
        again = [archive.find(q) for q in queries]
    # Each archive's first lookup is the library's own scan of the directory.
    expected = []
    for q in queries:
        with cdfarchive.open(path) as fresh:
            e = fresh.find(q)
        expected.append(None if e is None else e.index)
    assert [None if e is None else e.index for e in got] == expected
    assert [None if e is None else e.index for e in again] == expected
    assert 200 < expected.count(None) < len(queries) // 10


def test_lookups_never_give_an_entry_without_the_name(tmp_path):
    # The archive is written in place after many lookups, which an index of
    # its names may not know: an entry found is read afresh and given only
    # while its record holds the name.
    path = tmp_path / "w.cdf"
    names = [b"E%03d" % i for i in range(200)]
    path.write_bytes(pack([(n, b"") for n in names]))
    with cdfarchive.open(path) as archive:
        for _ in range(3):
            assert [archive.find(n).index for n in names] == list(range(200))
        with open(path, "r+b") as f:
            f.seek(8 + 34 * 5)
            f.write(b"E010".ljust(13, b"\0"))
        assert archive.find("e005") is None
        assert archive.find("E010").raw_name == b"E010"
        assert archive["e006"].index == 6
    # Cut short before the index could be built: the lookups stay the
    # library's, which finds what is left.
    with cdfarchive.open(path) as archive:
        os.truncate(path, 8 + 34 * 100)
        for _ in range(40):
            assert archive.find("nothing") is None
        assert archive.find("e099").index == 99
        assert archive.find("E150") is None


def test_indexing(write):
    with cdfarchive.open(write("h.cdf", ARCHIVES["hostile"])) as archive:
        assert archive[-1].raw_name == b"ok"
        assert [e.index for e in archive[0:6:2]] == [0, 2, 4]
        assert [e.index for e in archive[4:]] == [4, 5]
        assert archive[6:] == []
        assert archive[2] == archive.entries()[2] and hash(archive[2]) == hash(archive[2])
        assert archive[2] != archive[3]
        with pytest.raises(IndexError):
            archive[6]
        with pytest.raises(IndexError):
            archive[-7]
        with pytest.raises(KeyError):
            archive["none"]


def test_read(write):
    with cdfarchive.open(write("p.cdf", ARCHIVES["plain"])) as archive:
        data = bytes(range(256))
        assert archive.read("data.bin") == data
        assert archive.read(1, 250) == data[250:]
        assert archive.read(archive[1], 10, 5) == data[10:15]
        assert archive.read(1, 10, 0) == b""
        assert archive.read(1, 256) == b""
        assert archive.read(2) == b""
        with pytest.raises(cdfarchive.OutOfRange):
            archive.read(1, 257)
        with pytest.raises(ValueError):
            archive.read(1, -1)
        with pytest.raises(ValueError):
            archive.read(1, 0, -1)
    with cdfarchive.open(write("o.cdf", ARCHIVES["outside"])) as archive:
        assert archive.read("IN") == b"xyz"
        with pytest.raises(cdfarchive.DataOutside):
            archive.read("PAST")


def test_ways_to_open(write):
    path = write("p.cdf", ARCHIVES["plain"])
    names = ["README.TXT", "Data.Bin", "EMPTY"]
    for given in (path, str(path), os.fsencode(path)):
        with cdfarchive.open(given) as archive:
            assert archive.names() == names and archive.path == os.fspath(given)
            assert archive.size == len(ARCHIVES["plain"])
    fd = os.open(path, os.O_RDONLY)
    try:
        with cdfarchive.open(fd) as archive:
            assert archive.names() == names and archive.path is None
    finally:
        os.close(fd)
    with cdfarchive.from_bytes(bytearray(ARCHIVES["plain"])) as archive:
        assert archive.read("readme.txt") == b"read me\n"
    with cdfarchive.open(write("empty", b"")) as archive:
        assert len(archive) == 0 and list(archive) == [] and archive.entries() == []


def test_closed_archive_and_other_archives_entries(write):
    one = cdfarchive.open(write("1.cdf", ARCHIVES["plain"]))
    two = cdfarchive.open(write("2.cdf", ARCHIVES["plain"]))
    entry = one[0]
    with pytest.raises(ValueError, match="not of this archive"):
        two.read(entry)
    with pytest.raises(ValueError, match="not of this archive"):
        two.open_entry(entry)
    one.close()
    one.close()
    assert one.closed and repr(one) == "<cdfarchive.Archive closed>"
    with pytest.raises(ValueError, match="closed archive"):
        one.read(entry)
    with pytest.raises(ValueError, match="closed archive"):
        len(one)
    assert entry.name == "README.TXT"  # entries outlive their archive
    two.close()


def test_archive_of_4_gib_minus_1_with_data_at_its_end(tmp_path):
    # A sparse file of the largest size, its last entry's data ending at its
    # last byte; an entry one byte longer lies outside.
    last = 0xFFFFFFFF
    tail = b"end of a very large archive"
    at = last - len(tail)
    path = tmp_path / "large.cdf"
    with open(path, "wb") as f:
        f.write(build([(b"LAST.BIN", at, len(tail)), (b"LONGER.BIN", at, len(tail) + 1),
                       (b"MIDDLE.BIN", 0x80000000, 4)]))
        f.seek(0x80000000)
        f.write(b"half")
        f.seek(at)
        f.write(tail)
    assert path.stat().st_size == last
    with cdfarchive.open(path) as archive:
        assert archive.size == last
        last_entry, longer, middle = archive
        assert (last_entry.offset, last_entry.size, last_entry.extractable) == (at, len(tail), True)
        assert longer.refusal == cdfarchive.Status.DATA_OUTSIDE
        assert archive.read(last_entry) == tail
        assert archive.read(last_entry, len(tail) - 3) == tail[-3:]
        assert archive.read(middle) == b"half"
        with archive.open_entry(last_entry) as f:
            f.seek(-4, os.SEEK_END)
            assert f.read() == tail[-4:]
        with pytest.raises(cdfarchive.DataOutside):
            archive.read(longer, len(tail))
        out = tmp_path / "out"
        out.mkdir()
        archive.extract(last_entry, out)
        assert (out / "LAST.BIN").read_bytes() == tail
        with pytest.raises(cdfarchive.DataOutside):
            archive.extract(longer, out)
    assert cdf_listing(path)[0]["offset"] == at


def test_read_of_an_entry_larger_than_one_piece(write):
    # Reads grow their bytes object piece by piece (16 MiB, then doubling).
    data = os.urandom((40 << 20) + 3)
    with cdfarchive.open(write("big.cdf", pack([(b"BIG.BIN", data)]))) as archive:
        assert archive.read("BIG.BIN") == data
        assert archive.read(0, (16 << 20) - 1, (16 << 20) + 5) == \
            data[(16 << 20) - 1:(32 << 20) + 4]
        assert archive.read(0, 5, 1 << 40) == data[5:]
