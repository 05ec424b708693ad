"""Read, extract, create and change CDF archives.

A CDF archive is one ``.cdf`` file: a directory of 34-byte records (a name of
up to 12 bytes, the offset and size of the entry's data) followed by the
entries' data. This package is the C library libcdfarchive for Python: every
rule (where the directory ends, names as text, lookups ignoring ASCII case,
which names may become files, how files are replaced) is the library's.

    import cdfarchive

    with cdfarchive.open("game.cdf") as archive:
        for entry in archive:
            print(entry.index, entry.name, entry.size)
        data = archive.read("README.TXT")
        archive.extract_all("out")

    cdfarchive.create("new.cdf", ["a.txt", ("B.BIN", b"bytes")])
    cdfarchive.rename("new.cdf", "a.txt", "A.TXT")

Nothing ever writes to an archive or a user's file in place: an extracted
file, a new archive and a changed one each take their name in one rename,
once whole. Failures raise OSError (with errno and filename) where the
system gave the reason, and an Error of this package, with the library's
text, for the rest.
"""

import io as _io
import os as _os
from dataclasses import dataclass as _dataclass
from typing import Optional as _Optional, Union as _Union

from . import _cdfarchive
from ._cdfarchive import Archive, Entry, Status, library_version, name_to_text, names_equal
from ._errors import (
    ArchiveChanged, BadName, DataOutside, EntryExists, Error, Exists, ExtractError, Locked,
    NameTaken, NoLocks, NoSuchIndex, NotAnArchive, NotFound, NotSound, OutOfRange, ReadOnly, Refused,
    SourceError, TooLarge, Unsupported, make_error as _make_error)

_cdfarchive._set_error_factory(_make_error)

__all__ = [
    "open", "from_bytes", "create", "add", "remove", "rename", "change", "Archive", "Entry",
    "EntryReader", "Extraction", "Change", "Status", "library_version", "name_to_text",
    "names_equal", "Error", "BadName", "NameTaken", "NotFound", "NoSuchIndex", "OutOfRange",
    "DataOutside", "ArchiveChanged", "Refused", "Exists", "SourceError", "TooLarge",
    "EntryExists", "NotSound", "ReadOnly", "NotAnArchive", "Locked", "NoLocks", "Unsupported",
    "ExtractError",
]
__version__ = library_version()


def open(path):
    """Opens the archive at `path` (str, bytes or os.PathLike; or an int file
    descriptor, which the archive duplicates) and scans its directory.

    The Archive is a context manager that closes it. A file holding no
    entries opens with none. OSError (FileNotFoundError, PermissionError,
    IsADirectoryError...) when it cannot be opened or read.
    """
    return Archive(path)


def from_bytes(data):
    """An Archive over a copy of the bytes-like `data`: an archive in memory."""
    return Archive._from_buffer(data)


class EntryReader(_io.RawIOBase):
    """A read-only binary file of one entry's data (Archive.open_entry).

    Reads go to the archive by position (no shared file position), so
    several readers of one archive may be used from several threads. Seeking
    past the end is allowed; reading there gives b"".
    """

    def __init__(self, archive, entry):
        super().__init__()
        self._archive = archive
        self._entry = entry
        self._position = 0
        self.name = entry.name

    @property
    def entry(self):
        """The Entry read."""
        return self._entry

    def readable(self):
        return True

    def seekable(self):
        return True

    def writable(self):
        return False

    def write(self, data):
        raise _io.UnsupportedOperation("not writable")

    def readinto(self, buffer):
        self._checkClosed()
        got = self._archive._readinto(self._entry, self._position, buffer)
        self._position += got
        return got

    def read(self, size=-1):
        self._checkClosed()
        if size is None or size < 0:
            return self.readall()
        if self._position >= self._entry.size:
            return b""
        data = self._archive.read(self._entry, self._position, size)
        self._position += len(data)
        return data

    def readall(self):
        self._checkClosed()
        if self._position >= self._entry.size:
            return b""
        data = self._archive.read(self._entry, self._position)
        self._position += len(data)
        return data

    def seek(self, offset, whence=_io.SEEK_SET):
        self._checkClosed()
        offset = _os_index(offset)
        if whence == _io.SEEK_SET:
            position = offset
        elif whence == _io.SEEK_CUR:
            position = self._position + offset
        elif whence == _io.SEEK_END:
            position = self._entry.size + offset
        else:
            raise ValueError(f"invalid whence ({whence}, should be 0, 1 or 2)")
        if position < 0:
            raise ValueError(f"negative seek position {position}")
        self._position = position
        return position

    def tell(self):
        self._checkClosed()
        return self._position

    def __repr__(self):
        return f"<cdfarchive.EntryReader {self.name!r} size={self._entry.size}>"


def _os_index(value):
    import operator
    return operator.index(value)


def _open_entry(self, entry):
    """A read-only binary file object (io.RawIOBase: read, readinto, seek,
    tell) of `entry`'s data (an Entry of this archive, an index or a name),
    which streams the entry without loading it whole. Wrap it in
    io.BufferedReader for small reads."""
    if not isinstance(entry, Entry):
        entry = self[entry]
    self._readinto(entry, 0, bytearray(0))  # an entry of another archive fails here
    return EntryReader(self, entry)


@_dataclass(frozen=True)
class Extraction:
    """What extract_all() did with one entry.

    ``outcome`` is "extracted", "kept" (a file had the name and replace was
    False), "skipped" (an earlier entry has the name, ignoring ASCII case: a
    lookup never finds this one) or "failed", with ``error`` the exception
    that extract() would have raised.
    """
    entry: Entry
    path: _Union[str, bytes]
    outcome: str
    error: _Optional[BaseException] = None


def _extract_all(self, folder=".", replace=True, *, threads=None, check=True):
    """Extracts every entry into files of `folder` (never changing the working
    directory), on several threads (`threads`, by default one per processor,
    4 to 8), each file as extract() makes it. An entry whose name an earlier
    one has (ignoring ASCII case) is skipped, as a lookup never finds it.

    Returns a list of Extraction, one per entry in directory order. With
    check=True (the default) a failure of any entry raises ExtractError after
    all the others were extracted; its ``results`` is that list.
    """
    rows = self._extract_all(folder, replace, threads)
    results = []
    failed = False
    for entry, status, error, skipped in rows:
        path = _join(folder, entry.raw_name)
        if skipped:
            results.append(Extraction(entry, path, "skipped"))
        elif status == Status.OK:
            results.append(Extraction(entry, path, "extracted"))
        elif status == Status.EXISTS and not replace:
            results.append(Extraction(entry, path, "kept"))
        else:
            failed = True
            results.append(Extraction(entry, path, "failed",
                                      _make_error(status, error, path, entry, None)))
    if failed and check:
        raise ExtractError(results, _os.fspath(folder))
    return results


def _join(folder, raw_name):
    folder = _os.fspath(folder)
    if isinstance(folder, bytes):
        return _os.path.join(folder, raw_name)
    return _os.path.join(folder, _os.fsdecode(raw_name))


def _iter(self):
    """The entries in directory order, read in blocks as the loop goes."""
    count = len(self)
    first = 0
    while first < count:
        block = self._block(first, 8192)
        if not block:
            return
        yield from block
        first += len(block)


def _enter(self):
    return self


def _exit(self, *exc_info):
    self.close()


def _repr(self):
    if self.closed:
        return "<cdfarchive.Archive closed>"
    return f"<cdfarchive.Archive {self.path!r} entries={len(self)} size={self.size}>"


Archive.open_entry = _open_entry
Archive.extract_all = _extract_all
Archive.__iter__ = _iter
Archive.__enter__ = _enter
Archive.__exit__ = _exit
Archive.__repr__ = _repr
Archive.__module__ = "cdfarchive"
Archive.__doc__ = """An open archive (cdfarchive.open): its entries, by index and by name,
their data as bytes or file objects, and extraction into folders.

len(archive) is the entry count that the directory scan found; iterating
gives the Entry objects in directory order. Every call may be made from
several threads at once; the GIL is let go while files are read or
written. Use it as a context manager, or call close().
"""


# ---- Making and changing archives -------------------------------------------

def _source(item):
    """(stored name, kind, value) of a source of create() or add()."""
    if isinstance(item, (str, bytes, _os.PathLike)):
        path = _os.fspath(item)
        name = _os.path.basename(path)
        return _name_bytes(name), "path", _os.fsencode(path)
    if not isinstance(item, tuple) or len(item) != 2:
        raise TypeError("a source is a path or a (name, path | bytes | binary file) pair, "
                        f"not {item!r}")
    name, value = item
    name = _name_bytes(name)
    if isinstance(value, (str, _os.PathLike)):
        return name, "path", _os.fsencode(_os.fspath(value))
    if isinstance(value, bytes):
        return name, "memory", value
    if isinstance(value, (bytearray, memoryview)):
        return name, "memory", bytes(value)
    if hasattr(value, "read"):
        data = value.read()
        if not isinstance(data, bytes):
            data = bytes(data)
        return name, "memory", data
    raise TypeError(f"the source of {name!r} is a path, bytes or a binary file, not {value!r}")


def _sources(sources):
    """The (stored name, kind, value) of a source, or of each of a list."""
    if isinstance(sources, (str, bytes, _os.PathLike, tuple)):
        sources = [sources]
    return [_source(item) for item in sources]


def _name_bytes(name):
    if isinstance(name, bytes):
        return name
    if isinstance(name, str):
        return name.encode("utf-8", "surrogateescape")
    raise TypeError(f"a name is str or bytes, not {type(name).__name__}")


def create(path, sources, replace=False):
    """Writes a new archive at `path` of `sources`, in the order given.

    Each source is a path (the entry is named by its base name), or a pair
    (stored name, path | bytes | binary file object). Every refusal (a name
    the library refuses, names equal ignoring case, a folder or no regular
    file as a source, an archive past 4 GiB) comes before anything is
    written. The archive takes its name in one rename once it is whole; a
    file already there is refused (Exists) unless replace=True.
    """
    _cdfarchive._create(path, [_source(item) for item in sources], replace)


class Change:
    """A change of an existing archive (cdfarchive.change): entries added,
    replaced, removed and renamed, each refused at once where the library
    refuses it, then written as a new archive that takes the old one's name
    in one rename by commit(). Used as a context manager, it commits when the
    block ends without an exception (unless commit() was called in it) and
    drops the change otherwise.

    The archive's lock is held until the change is closed; while another
    program holds it, Locked (a change is not waited for). With force=True a
    read-only archive is changed too (else ReadOnly); with lock=False no lock
    is taken, for a file system that keeps none (else NoLocks there), where a
    change made at the same time by another program may then be lost."""

    def __init__(self, path, *, force=False, lock=True):
        self._change = _cdfarchive._Change(path, force, lock)

    def add(self, sources, replace=False):
        """Adds each source (as create() takes them) behind the entries; with
        replace=True a source of an entry's name takes that entry's place,
        which keeps its stored name. Without it, EntryExists."""
        for item in _sources(sources):
            self._change.add(item, replace)

    def remove(self, names):
        """Removes the entry of each name (ignoring ASCII case); NotFound when
        there is none."""
        if isinstance(names, (str, bytes)):
            names = [names]
        for name in names:
            self._change.remove(name)

    def rename(self, old, new):
        """Stores the entry `old` (ignoring ASCII case) under `new`."""
        self._change.rename(old, new)

    def commit(self):
        """Writes the new archive and gives it the archive's name. A change is
        committed once: after a failure the archive is as it was, and a new
        change may be made."""
        self._change.commit()

    def close(self):
        """Drops what was not committed and lets the lock go."""
        self._change.close()

    def __enter__(self):
        return self

    def __exit__(self, kind, value, trace):
        try:
            if kind is None and not self._change.committed:
                self.commit()
        finally:
            self.close()


def change(path, *, force=False, lock=True):
    """Opens the archive at `path` for a change (a Change, used with `with`;
    `force` and `lock` as Change takes them)."""
    return Change(path, force=force, lock=lock)


def add(path, sources, replace=False, *, force=False, lock=True):
    """Adds `sources` (a source or a list of them, as create() takes them) to
    the archive at `path`, as Change.add does. Where there is no archive at
    `path`, it is made of the sources, as create() makes it (only while the
    name is free: where another program makes one meanwhile, that one is
    changed)."""
    items = _sources(sources)
    for tries in range(3):
        try:
            change = Change(path, force=force, lock=lock)
        except FileNotFoundError as missing:
            if getattr(missing, "status", None) != Status.OPEN:
                raise
            try:
                _cdfarchive._create(path, items, False)
                return
            except Exists:
                if tries == 2:
                    raise
                continue
        try:
            for item in items:
                change._change.add(item, replace)
            change.commit()
        finally:
            change.close()
        return


def remove(path, names, *, force=False, lock=True):
    """Removes the entries of `names` (a name or a list) from the archive."""
    with Change(path, force=force, lock=lock) as c:
        c.remove(names)


def rename(path, old, new, *, force=False, lock=True):
    """Stores the entry `old` of the archive at `path` under the name `new`."""
    with Change(path, force=force, lock=lock) as c:
        c.rename(old, new)
