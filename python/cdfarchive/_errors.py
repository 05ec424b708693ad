"""The exceptions of cdfarchive, and the one place that picks them."""

import errno as _errno
import os as _os

from ._cdfarchive import Status, strerror as _strerror


class Error(Exception):
    """A failure that the library reports with a code of its own.

    ``status`` is the Status, ``text`` the library's text of it, ``filename``
    the path concerned (or None) and ``entry`` the entry or name concerned
    (or None). ``str()`` gives the text, after the entry's name or the path.
    """

    def __init__(self, status, filename=None, entry=None):
        self.status = Status(status)
        self.text = _strerror(self.status)
        self.filename = filename
        self.entry = entry
        super().__init__(self.text)

    def __str__(self):
        where = _where(self.entry, self.filename)
        return f"{where}: {self.text}" if where else self.text


class BadName(Error, ValueError):
    """A name that may not become a file, or may not be stored (NAME_ codes)."""


class NameTaken(BadName):
    """The name equals another entry's, ignoring ASCII case (NAME_EQUAL)."""


class NotFound(Error, KeyError):
    """No entry has the name (NOT_FOUND)."""

    __str__ = Error.__str__


class NoSuchIndex(Error, IndexError):
    """No entry has the index (INDEX)."""


class OutOfRange(Error, ValueError):
    """The bytes asked for begin past the end of the entry (RANGE)."""


class DataOutside(Error):
    """The entry's data does not lie wholly in the archive (DATA_OUTSIDE)."""


class ArchiveChanged(Error):
    """The archive is shorter than when it was opened (SHRUNK), or changed
    while it was read for a change (ARCHIVE_CHANGED)."""


class Refused(Error):
    """Extraction refused what stands under the name in the folder:
    the archive itself (IS_ARCHIVE), a file that may be the archive under
    another spelling on FAT or exFAT (MAY_BE_ARCHIVE), something other than
    a regular file (NOT_REGULAR), a file this user may not write
    (NOT_WRITABLE), or a file that was to be kept (EXISTS, as Exists)."""


class Exists(Refused, FileExistsError):
    """A file has the name, and it was to be kept (EXISTS)."""

    def __init__(self, status, filename=None, entry=None):
        Refused.__init__(self, status, filename, entry)
        self.errno = _errno.EEXIST
        self.strerror = self.text

    __str__ = Error.__str__


class SourceError(Error):
    """A source of a new entry is refused: a folder, no regular file, larger
    than an entry can be, the archive being changed, or changed while read."""


class TooLarge(Error):
    """The archive would not fit 32-bit positions (TOO_LARGE)."""


class EntryExists(Error):
    """The archive holds an entry of the name, and it was not to be replaced
    (ENTRY_EXISTS)."""


class NotSound(Error):
    """The archive's data lies past its end, overlaps its directory or other
    data, or two names are equal ignoring case: a change would copy the wrong
    bytes or find the wrong entry (NOT_SOUND). ``problems`` lists each as
    (Status, index, other index or None)."""

    def __init__(self, status, filename=None, entry=None, problems=()):
        super().__init__(status, filename, entry)
        self.problems = [(Status(p), i, o) for p, i, o in problems]


class ReadOnly(Error):
    """The archive is read-only (READ_ONLY)."""


class NotAnArchive(Error):
    """The file holds no entries and is not empty (NOT_AN_ARCHIVE)."""


class Locked(Error):
    """Another program is changing the archive (LOCKED)."""


class NoLocks(Error):
    """The archive's file system keeps no locks, so that a change made at the
    same time by another program could be lost (NO_LOCKS)."""


class Unsupported(Error):
    """This build or platform cannot do it (UNSUPPORTED)."""


class ExtractError(Error):
    """Some entries of extract_all() were not extracted. ``results`` holds
    what happened to every entry, ``failures`` those that failed."""

    def __init__(self, results, filename=None):
        self.results = results
        self.failures = [r for r in results if r.error is not None]
        super().__init__(getattr(self.failures[0].error, "status", Status.WRITE), filename)

    def __str__(self):
        first = self.failures[0]
        return (f"{len(self.failures)} of {len(self.results)} entries not extracted; "
                f"the first: {first.error}")


_CLASSES = {
    Status.INDEX: NoSuchIndex,
    Status.NOT_FOUND: NotFound,
    Status.RANGE: OutOfRange,
    Status.DATA_OUTSIDE: DataOutside,
    Status.SHRUNK: ArchiveChanged,
    Status.ARCHIVE_CHANGED: ArchiveChanged,
    Status.NAME_EQUAL: NameTaken,
    Status.IS_ARCHIVE: Refused,
    Status.MAY_BE_ARCHIVE: Refused,
    Status.NOT_REGULAR: Refused,
    Status.NOT_WRITABLE: Refused,
    Status.EXISTS: Exists,
    Status.INPUT_IS_FOLDER: SourceError,
    Status.INPUT_NOT_REGULAR: SourceError,
    Status.INPUT_TOO_LARGE: SourceError,
    Status.INPUT_CHANGED: SourceError,
    Status.INPUT_IS_ARCHIVE: SourceError,
    Status.INPUT_READ: SourceError,
    Status.TOO_LARGE: TooLarge,
    Status.ENTRY_EXISTS: EntryExists,
    Status.NOT_SOUND: NotSound,
    Status.READ_ONLY: ReadOnly,
    Status.NOT_AN_ARCHIVE: NotAnArchive,
    Status.LOCKED: Locked,
    Status.NO_LOCKS: NoLocks,
    Status.UNSUPPORTED: Unsupported,
}
for _status in Status:
    if _status.name.startswith("NAME_") and _status not in _CLASSES:
        _CLASSES[_status] = BadName


def _where(entry, filename):
    from ._cdfarchive import Entry
    if isinstance(entry, Entry):
        return repr(entry.name)
    if entry is not None:
        return repr(entry)
    if filename is not None:
        return repr(_os.fsdecode(filename) if isinstance(filename, bytes) else filename)
    return ""


def make_error(status, error, filename, entry, problems):
    """The exception of a failure of the library (called by _cdfarchive).

    A failure that the system gave a reason for (errno) is the OSError of that
    errno, with the path as its filename and the library's text as a note;
    a path too long is OSError ENAMETOOLONG; memory running out MemoryError;
    every other failure an Error of the table above.
    """
    status = Status(status)
    if error and status not in (Status.EXISTS,):
        exception = OSError(error, _os.strerror(error), *(() if filename is None else (filename,)))
        _annotate(exception, status, entry)
        return exception
    if status == Status.PATH_TOO_LONG:
        exception = OSError(_errno.ENAMETOOLONG, _strerror(status),
                            *(() if filename is None else (filename,)))
        _annotate(exception, status, entry)
        return exception
    if status == Status.NO_MEMORY:
        return MemoryError(_strerror(status))
    cls = _CLASSES.get(status, Error)
    if cls is NotSound:
        return NotSound(status, filename, entry, problems or ())
    return cls(status, filename, entry)


def _annotate(exception, status, entry):
    exception.status = status
    exception.text = _strerror(status)
    exception.entry = entry
    where = _where(entry, None)
    exception.add_note(f"cdfarchive: {where + ': ' if where else ''}{exception.text}")
