"""fuzz_harness.py CORPUS SCRATCH SECONDS [START]: every entry point of the
package on the fuzz targets' starting corpus and on mutations of it, for
SECONDS, from the random start value START (default 1). Ends with status 0
when every call either worked or raised cdfarchive.Error or OSError and
every check held; a crash of the process is a signal its caller sees.

Checks after each archive: the archive keeps its bytes; every file
extracted holds the entry's bytes as read(); nothing outside the output
folder changed, and the planted link, folder and file there stand. Then a
copy of it is changed at random (add, remove, rename): a refused change
leaves its bytes, a change done holds what was asked and can be changed
again, and neither leaves any other file.
"""

import os
import random
import shutil
import struct
import sys
import time

import cdfarchive

EXPECTED = (cdfarchive.Error, OSError)
FIELD_VALUES = [0, 1, 7, 8, 41, 42, 0x7FFFFFFF, 0x80000000, 0xFFFFFFF0, 0xFFFFFFFE, 0xFFFFFFFF]


def mutate(data, rng):
    data = bytearray(data)
    for _ in range(rng.randint(1, 6)):
        choice = rng.randrange(6)
        if choice == 0 and data:
            data[rng.randrange(len(data))] = rng.randrange(256)
        elif choice == 1:
            data[rng.randrange(len(data) + 1):][:0] = os.urandom(rng.randint(1, 40))
        elif choice == 2 and data:
            del data[rng.randrange(len(data)):]
        elif choice == 3:
            # A record's offset or size set to a value at a limit.
            count = max(1, (len(data) - 8) // 34)
            at = 8 + 34 * rng.randrange(count) + 13 + 4 * rng.randrange(2)
            if at + 4 <= len(data):
                data[at:at + 4] = struct.pack("<I", rng.choice(FIELD_VALUES))
        elif choice == 4:
            count = max(1, (len(data) - 8) // 34)
            at = 8 + 34 * rng.randrange(count)
            name = rng.choice([b"ARCH.CDF", b"LINK", b"DIR", b"OLD", b"a/b", b"..", b"x:y",
                               b"ABCDEFGHIJKLM", b"\xff\xfe", b"caf\xc3\xa9", b"CON"])
            if at + 13 <= len(data):
                data[at:at + 13] = name.ljust(13, b"\0")[:13]
        elif choice == 5 and len(data) < 100000:
            data += os.urandom(rng.randint(1, 300))
    return bytes(data)


def exercise(archive, rng, out, path):
    entries = archive.entries()
    assert len(entries) == len(archive) == len(archive.names())
    assert [e.name for e in archive] == archive.names()
    for e in entries[:64]:
        assert e.name == cdfarchive.name_to_text(e.raw_name)
        assert (e.refusal is None) == e.extractable == (e.reason is None)
        repr(e)
        for name in (e.raw_name, e.raw_name.swapcase(), e.name):
            try:
                found = archive.find(name)
            except EXPECTED:
                continue
            if name != e.name:
                assert found is not None and found.index <= e.index
        for offset, size in ((0, None), (rng.randrange(e.size + 2), rng.randrange(5000)),
                             (e.size, 1)):
            try:
                archive.read(e, offset, size)
            except EXPECTED:
                pass
        try:
            with archive.open_entry(e) as f:
                f.seek(rng.randrange(e.size + 10))
                f.read(rng.randrange(3000))
                f.readinto(bytearray(rng.randrange(100)))
                f.seek(-1, os.SEEK_END) if e.size else None
                f.read()
        except EXPECTED:
            pass
    for key in (-1, len(entries), rng.randrange(len(entries) + 2) - 1, slice(1, None, 3),
                os.urandom(rng.randrange(14)).replace(b"\0", b"A")):
        try:
            archive[key]
        except (IndexError, KeyError, ValueError) + EXPECTED:
            pass
    try:
        results = archive.extract_all(out, check=False, threads=rng.choice([1, 3]))
    except EXPECTED:
        return
    for result in results:
        if result.outcome == "extracted":
            data = archive.read(result.entry)
            with open(result.path, "rb") as f:
                got = f.read()
            # A later entry of another name may land on the same file only
            # where names differ in bytes the folder does not tell apart.
            assert got == data or any(
                r.outcome == "extracted" and r.path == result.path and r is not result
                for r in results), result


NEW_NAMES = [b"NEW.TXT", b"new.txt", b"A", b"9\xff", b"caf\xc3\xa9", b"X" * 12,
             b"a/b", b"_X", b"CON", b"ABCDEFGHIJKLM", b"..", b"\xff"]


def change(data, rng, folder):
    """One random change of the archive `data` (add, remove, rename, or all
    three in one commit) in `folder`: either refused, leaving the archive's
    bytes and nothing else in the folder, or done, leaving an archive that
    holds what was asked."""
    path = os.path.join(folder, "CHANGE.CDF")
    with open(path, "wb") as f:
        f.write(data)
    try:
        with cdfarchive.from_bytes(data) as archive:
            names = [e.raw_name for e in archive.entries()[:50]]
    except EXPECTED:
        names = []
    def pick(mostly):
        """A name of `mostly`, most of the time, as stored or in another case."""
        chosen = rng.choice(mostly or NEW_NAMES) if rng.randrange(5) else \
            rng.choice(names + NEW_NAMES)
        return chosen.swapcase() if rng.randrange(3) == 0 else chosen
    content = os.urandom(rng.randrange(100))
    kind = rng.choice(["add", "remove", "rename", "all"])
    added, removed = pick(NEW_NAMES), pick(names)
    renamed = (pick(names), pick(NEW_NAMES))
    try:
        if kind == "add":
            cdfarchive.add(path, [(added, content)], replace=rng.randrange(2) == 1)
        elif kind == "remove":
            cdfarchive.remove(path, removed)
        elif kind == "rename":
            cdfarchive.rename(path, *renamed)
        else:
            with cdfarchive.change(path) as c:
                c.add((added, content), replace=True)
                c.remove(removed)
                c.rename(*renamed)
    except EXPECTED:
        with open(path, "rb") as f:
            assert f.read() == data, f"a refused {kind} changed the archive"
        assert os.listdir(folder) == ["CHANGE.CDF"], os.listdir(folder)
        return
    assert os.listdir(folder) == ["CHANGE.CDF"], os.listdir(folder)
    with cdfarchive.open(path) as archive:
        if kind == "add":
            assert archive.read(added) == content
        elif kind == "remove":
            assert archive.find(removed) is None
            assert len(archive) == len(cdfarchive.from_bytes(data)) - 1
        elif kind == "rename":
            assert archive.find(renamed[1]) is not None
        # What a change writes is sound: it can be changed again.
        cdfarchive.change(path).close()


def plant(scratch):
    out = os.path.join(scratch, "out")
    shutil.rmtree(out, ignore_errors=True)
    os.mkdir(out)
    os.symlink(os.path.join(scratch, "outside"), os.path.join(out, "LINK"))
    os.mkdir(os.path.join(out, "DIR"))
    with open(os.path.join(out, "OLD"), "wb") as f:
        f.write(b"old")
    return out


def check_planted(scratch, out):
    assert os.path.islink(os.path.join(out, "LINK"))
    assert os.path.isdir(os.path.join(out, "DIR")) and not os.listdir(os.path.join(out, "DIR"))
    with open(os.path.join(scratch, "outside"), "rb") as f:
        assert f.read() == b"outside"
    assert sorted(os.listdir(scratch)) == ["ARCH.CDF", "changes", "out", "outside"]


def main():
    corpus, scratch, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    rng = random.Random(int(sys.argv[4]) if len(sys.argv) > 4 else 1)
    inputs = []
    for name in sorted(os.listdir(corpus)):
        with open(os.path.join(corpus, name), "rb") as f:
            inputs.append(f.read())
    with open(os.path.join(scratch, "outside"), "wb") as f:
        f.write(b"outside")
    path = os.path.join(scratch, "ARCH.CDF")
    changes = os.path.join(scratch, "changes")
    os.mkdir(changes)
    end = time.monotonic() + seconds
    rounds = 0
    while rounds < len(inputs) or time.monotonic() < end:
        data = inputs[rounds] if rounds < len(inputs) else mutate(rng.choice(inputs), rng)
        with open(path, "wb") as f:
            f.write(data)
        out = plant(scratch)
        try:
            with cdfarchive.open(path) as archive:
                exercise(archive, rng, out, path)
            with cdfarchive.from_bytes(data) as archive:
                exercise(archive, rng, plant(scratch), path)
        except EXPECTED:
            pass
        except Exception:
            with open(os.path.join(scratch, "finding.cdf"), "wb") as f:
                f.write(data)
            raise
        with open(path, "rb") as f:
            assert f.read() == data, "the archive changed"
        check_planted(scratch, out)
        # Changes of the corpus itself too, most of which is sound enough to
        # change, as little of the mutations is.
        subject = data if rng.randrange(2) else rng.choice(inputs)
        try:
            change(subject, rng, changes)
        except Exception:
            with open(os.path.join(scratch, "finding.cdf"), "wb") as f:
                f.write(subject)
            raise
        rounds += 1
    print(f"{rounds} archives")


if __name__ == "__main__":
    main()
