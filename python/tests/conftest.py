"""Fixtures of the package's tests: cdf (the command-line tool, CDF_PROGRAM)
to compare with, and archives laid out byte by byte."""

import json
import os
import struct
import subprocess

import pytest

CDF = os.environ.get("CDF_PROGRAM", "cdf")


def record(name, offset, size, tail=b""):
    """The 34 bytes of a directory record: the 13-byte name field, the
    little-endian offset and size, and 13 bytes that nothing reads."""
    return name.ljust(13, b"\0") + struct.pack("<II", offset, size) + tail.ljust(13, b"\0")


def build(records, rest=b""):
    """An archive of raw records (name, offset, size[, tail]) and then `rest`."""
    return b"\0" * 8 + b"".join(record(*r) for r in records) + rest


def pack(files):
    """A well-formed archive of (name, data) pairs: the directory, then the
    data in the same order."""
    offset = 8 + 34 * len(files)
    records, data = [], b""
    for name, content in files:
        records.append((name, offset + len(data), len(content)))
        data += content
    return build(records, data)


def cdf(*args, cwd=None, check=True):
    """Runs cdf; its completed process."""
    return subprocess.run([CDF, *map(os.fsdecode, args)], cwd=cwd, capture_output=True,
                          check=check)


def cdf_listing(path):
    return json.loads(cdf("list", "--json", path).stdout)


def tree(folder):
    """{name: bytes} of the files in `folder`."""
    result = {}
    for name in os.listdir(os.fsencode(folder)):
        with open(os.path.join(os.fsencode(folder), name), "rb") as f:
            result[name] = f.read()
    return result


@pytest.fixture
def write(tmp_path):
    """write(name, bytes) -> the path of a new file in the test's folder."""
    def make(name, data):
        path = tmp_path / name
        path.write_bytes(data)
        return path
    return make
