"""Archive.open_entry against the semantics of io's binary files."""

import hashlib
import io
import os
import shutil
import zipfile

import pytest

import cdfarchive
from conftest import pack

DATA = bytes(range(256)) * 41  # 10,496 bytes


@pytest.fixture
def archive(write):
    inner = io.BytesIO()
    with zipfile.ZipFile(inner, "w") as z:
        z.writestr("inside.txt", "a zip inside an entry")
    path = write("f.cdf", pack([(b"DATA.BIN", DATA), (b"EMPTY", b""),
                                (b"INNER.ZIP", inner.getvalue())]))
    with cdfarchive.open(path) as opened:
        yield opened


def test_reads_and_seeks(archive):
    f = archive.open_entry("data.bin")
    assert isinstance(f, io.RawIOBase) and f.readable() and f.seekable() and not f.writable()
    assert f.name == "DATA.BIN" and f.entry == archive[0]
    assert f.read(0) == b"" and f.tell() == 0
    assert f.read(10) == DATA[:10] and f.tell() == 10
    assert f.seek(-6, io.SEEK_END) == len(DATA) - 6
    assert f.read(100) == DATA[-6:]
    assert f.read(100) == b"" and f.read() == b""
    assert f.seek(len(DATA) + 1000) == len(DATA) + 1000  # past the end is allowed
    assert f.read(1) == b"" and f.readinto(bytearray(4)) == 0
    assert f.tell() == len(DATA) + 1000
    assert f.seek(5) == 5 and f.seek(3, io.SEEK_CUR) == 8
    assert f.read() == DATA[8:]
    with pytest.raises(ValueError):
        f.seek(-1)
    with pytest.raises(ValueError):
        f.seek(0, 3)
    with pytest.raises(io.UnsupportedOperation):
        f.write(b"x")
    f.close()
    assert f.closed
    for call in (f.read, f.tell, lambda: f.seek(0), lambda: f.readinto(bytearray(1))):
        with pytest.raises(ValueError):
            call()


def test_readinto(archive):
    f = archive.open_entry(0)
    buffer = bytearray(7)
    assert f.readinto(buffer) == 7 and buffer == DATA[:7]
    view = memoryview(bytearray(100))[10:20]
    assert f.readinto(view) == 10 and view.tobytes() == DATA[7:17]
    f.seek(len(DATA) - 3)
    buffer = bytearray(b"xxxxxx")
    assert f.readinto(buffer) == 3 and buffer == DATA[-3:] + b"xxx"
    with pytest.raises(TypeError):
        f.readinto(b"read-only")
    assert archive.open_entry("EMPTY").readinto(bytearray(5)) == 0


def test_streams_into_the_standard_library(archive, tmp_path):
    with archive.open_entry("DATA.BIN") as f:
        copy = io.BytesIO()
        shutil.copyfileobj(f, copy, 1000)
        assert copy.getvalue() == DATA
    with archive.open_entry("DATA.BIN") as f:
        assert hashlib.file_digest(f, "sha256").hexdigest() == hashlib.sha256(DATA).hexdigest()
    with io.BufferedReader(archive.open_entry("DATA.BIN"), 64) as f:
        assert f.read(3) == DATA[:3] and f.peek(1)[:1] == DATA[3:4]
        assert f.readline() == DATA[3:DATA.index(b"\n", 3) + 1]
    with zipfile.ZipFile(archive.open_entry("INNER.ZIP")) as z:
        assert z.read("inside.txt") == b"a zip inside an entry"
    assert os.path.getsize(archive.extract("DATA.BIN", tmp_path)) == len(DATA)


def test_reader_of_a_closed_archive(archive):
    f = archive.open_entry("DATA.BIN")
    archive.close()
    with pytest.raises(ValueError, match="closed archive"):
        f.read(1)
