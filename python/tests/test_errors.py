"""Every exception the package raises, each once, from a real failure: the
class, its status, the library's text, errno and filename."""

import errno
import os
import subprocess
import sys

import pytest

import cdfarchive
from conftest import build, pack

S = cdfarchive.Status


@pytest.fixture
def sample(write):
    return write("s.cdf", pack([(b"ONE.TXT", b"one"), (b"a/b", b"slash")]))


def raised(call, kind):
    with pytest.raises(kind) as info:
        call()
    assert type(info.value) is kind
    return info.value


def test_system_failures_are_oserrors(tmp_path, sample):
    missing = tmp_path / "missing.cdf"
    e = raised(lambda: cdfarchive.open(missing), FileNotFoundError)
    assert (e.errno, e.filename, e.status) == (errno.ENOENT, os.fspath(missing), S.OPEN)
    assert e.__notes__ == ["cdfarchive: the archive cannot be opened"]
    e = raised(lambda: cdfarchive.open(tmp_path), IsADirectoryError)
    assert (e.errno, e.status) == (errno.EISDIR, S.NOT_A_FILE)
    long_name = os.fspath(tmp_path / ("x" * 300))
    e = raised(lambda: cdfarchive.open(long_name), OSError)
    assert (e.errno, e.filename) == (errno.ENAMETOOLONG, long_name)
    with cdfarchive.open(sample) as archive:
        e = raised(lambda: archive.extract("ONE.TXT", sample), NotADirectoryError)
        assert e.filename == os.path.join(sample, "ONE.TXT") and e.entry == archive[0]
        e = raised(lambda: archive.extract_all(tmp_path / "none"), FileNotFoundError)
        assert e.filename == os.fspath(tmp_path / "none")


def test_permission_error(tmp_path, sample):
    os.chmod(sample, 0o600)
    code = ("import cdfarchive, sys\n"
            "try:\n    cdfarchive.open(sys.argv[1])\n"
            "except PermissionError as e:\n    print(e.errno, e.filename, e.status.name)\n")
    user = {"user": 65534} if os.geteuid() == 0 else {}
    if not user:
        os.chmod(sample, 0)
    os.chmod(tmp_path, 0o755)
    done = subprocess.run([sys.executable, "-c", code, sample], capture_output=True, text=True,
                          env=dict(os.environ), **user)
    assert done.stdout == f"{errno.EACCES} {sample} OPEN\n", done.stderr


def test_errors_of_reading(tmp_path, write, sample):
    with cdfarchive.open(sample) as archive:
        e = raised(lambda: archive["NONE.TXT"], cdfarchive.NotFound)
        assert isinstance(e, KeyError) and str(e) == "'NONE.TXT': no entry has this name"
        assert (e.status, e.entry, e.filename) == (S.NOT_FOUND, "NONE.TXT", os.fspath(sample))
        e = raised(lambda: archive[5], cdfarchive.NoSuchIndex)
        assert isinstance(e, IndexError) and e.text == "no entry has this index"
        e = raised(lambda: archive.read("one.txt", 4), cdfarchive.OutOfRange)
        assert isinstance(e, ValueError)
        e = raised(lambda: archive.extract("a/b", tmp_path), cdfarchive.BadName)
        assert str(e) == "'a/b': the name holds a slash" and e.status == S.NAME_SLASH
        e = raised(lambda: archive.extract_all(tmp_path), cdfarchive.ExtractError)
        assert [r.entry.index for r in e.failures] == [1] and isinstance(e, cdfarchive.Error)
        e = raised(lambda: archive.extract("ONE.TXT", tmp_path, replace=False), cdfarchive.Exists)
        assert isinstance(e, FileExistsError) and e.errno == errno.EEXIST
        assert e.filename == os.path.join(tmp_path, "ONE.TXT")
    outside = write("o.cdf", build([(b"PAST", 42, 100)]))
    with cdfarchive.open(outside) as archive:
        e = raised(lambda: archive.read("PAST"), cdfarchive.DataOutside)
        assert e.text == "the entry's data does not lie wholly in the archive"
    # The archive itself under an entry's name.
    itself = write("SELF.CDF", pack([(b"SELF.CDF", b"x")]))
    with cdfarchive.open(itself) as archive:
        e = raised(lambda: archive.extract(0, tmp_path), cdfarchive.Refused)
        assert e.status == S.IS_ARCHIVE
    # An archive cut short after it was opened.
    with cdfarchive.open(sample) as archive:
        os.truncate(sample, 8)
        e = raised(lambda: archive[1], cdfarchive.ArchiveChanged)
        assert e.status == S.SHRUNK


def test_errors_of_writing(tmp_path):
    e = raised(lambda: cdfarchive.create(tmp_path / "n.cdf", [("A", b""), ("a", b"")]),
               cdfarchive.NameTaken)
    assert isinstance(e, cdfarchive.BadName) and e.entry == b"a"
    e = raised(lambda: cdfarchive.create(tmp_path / "n.cdf", [("D", tmp_path)]),
               cdfarchive.SourceError)
    assert e.status == S.INPUT_IS_FOLDER and e.filename == os.fspath(tmp_path)
    # Sparse sources: one larger than an entry may be, two too large together.
    huge, big = tmp_path / "huge", tmp_path / "big"
    for path, size in ((huge, 1 << 32), (big, 3 << 30)):
        with open(path, "wb") as f:
            f.truncate(size)
    e = raised(lambda: cdfarchive.create(tmp_path / "n.cdf", [huge]), cdfarchive.SourceError)
    assert e.status == S.INPUT_TOO_LARGE
    e = raised(lambda: cdfarchive.create(tmp_path / "n.cdf", [("A", big), ("B", big)]),
               cdfarchive.TooLarge)
    assert e.entry == b"B"
    assert not (tmp_path / "n.cdf").exists()


def test_errors_of_changes(tmp_path, write):
    path = write("c.cdf", pack([(b"ONE", b"1")]))
    try:
        cdfarchive.change(path).close()
    except cdfarchive.Unsupported as e:
        assert e.text == "not supported by this build or platform"
        pytest.skip("the library of this build changes no archives")
    e = raised(lambda: cdfarchive.add(path, [("one", b"")]), cdfarchive.EntryExists)
    assert e.entry == b"one"
    unsound = write("u.cdf", build([(b"PAST", 42, 100)]))
    e = raised(lambda: cdfarchive.add(unsound, [("X", b"")]), cdfarchive.NotSound)
    assert e.problems == [(S.DATA_OUTSIDE, 0, None)]
    text = write("t.txt", b"not an archive\n")
    raised(lambda: cdfarchive.add(text, [("X", b"")]), cdfarchive.NotAnArchive)
    with cdfarchive.change(path):
        raised(lambda: cdfarchive.add(path, [("X", b"")]), cdfarchive.Locked)
    os.chmod(path, 0o444)
    raised(lambda: cdfarchive.add(path, [("X", b"")]), cdfarchive.ReadOnly)


def test_a_source_that_fails_when_written_is_named(tmp_path, write):
    # The sources are read when the archive is written: the exception of
    # one that is gone or changed by then names it and its entry, and the
    # archive keeps its bytes.
    path = write("c.cdf", pack([(b"ONE", b"1")]))
    try:
        cdfarchive.change(path).close()
    except cdfarchive.Unsupported:
        pytest.skip("the library of this build changes no archives")
    before = path.read_bytes()
    source, first = write("src.txt", b"abc"), write("first.txt", b"first")
    for step, kind in ((os.remove, FileNotFoundError),
                       (lambda p: p.write_bytes(b"longer"), cdfarchive.SourceError)):
        source.write_bytes(b"abc")
        with cdfarchive.change(path) as c:
            # The entry ONE is replaced twice: by `first`, then by `source`.
            c.add([("KEPT", b"kept"), ("One", first), ("one", source)], replace=True)
            step(source)
            e = raised(c.commit, kind)
            with pytest.raises(ValueError, match="committed already"):
                c.commit()
        assert (e.filename, e.entry) == (os.fspath(source), b"ONE")
        assert e.status == (S.INPUT_READ if kind is FileNotFoundError else S.INPUT_CHANGED)
        assert path.read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["c.cdf", "first.txt", "src.txt"]
    # A file of the system's that grows while it is read, in a new archive.
    if os.path.exists("/proc/self/stat"):
        e = raised(lambda: cdfarchive.create(tmp_path / "n.cdf", [("A", b"a"),
                                                                   ("S", "/proc/self/stat")]),
                   cdfarchive.SourceError)
        assert (e.filename, e.entry, e.status) == ("/proc/self/stat", b"S", S.INPUT_CHANGED)
        assert not (tmp_path / "n.cdf").exists()
