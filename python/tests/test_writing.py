"""create, add, remove and rename: the archives they write, byte for byte
against what cdf writes for the same inputs, and their refusals."""

import io
import os

import pytest

import cdfarchive
from conftest import cdf, pack


@pytest.fixture
def files(tmp_path):
    """A folder of source files: name -> path."""
    folder = tmp_path / "src"
    folder.mkdir()
    made = {}
    for name, data in [(b"README.TXT", b"read me\n"), (b"Data.Bin", bytes(range(256))),
                       (b"EMPTY", b""), (b"CAF\xc9.TXT", b"not utf-8")]:
        path = os.path.join(os.fsencode(folder), name)
        with open(path, "wb") as f:
            f.write(data)
        made[name] = path
    return made


def read(path):
    with open(path, "rb") as f:
        return f.read()


def changes_supported(path):
    try:
        cdfarchive.change(path).close()
    except cdfarchive.Unsupported:
        pytest.skip("the library of this build changes no archives")


def test_create_writes_what_cdf_writes(files, tmp_path):
    order = [b"Data.Bin", b"README.TXT", b"CAF\xc9.TXT", b"EMPTY"]
    cdf("create", tmp_path / "cdf.cdf", *[files[n] for n in order])
    theirs = read(tmp_path / "cdf.cdf")
    # Paths as str, bytes and PathLike; pairs of names and paths, bytes or
    # file objects: all the same archive.
    cdfarchive.create(tmp_path / "a.cdf", [os.fsdecode(files[order[0]]), files[order[1]],
                                           tmp_path / "src" / os.fsdecode(order[2]),
                                           files[order[3]]])
    cdfarchive.create(os.fsencode(tmp_path / "b.cdf"), [
        (order[0], read(files[order[0]])), ("README.TXT", io.BytesIO(read(files[order[1]]))),
        (order[2], os.fsdecode(files[order[2]])), ("EMPTY", bytearray())])
    with open(files[b"README.TXT"], "rb") as opened:
        cdfarchive.create(tmp_path / "c.cdf", [(order[0], memoryview(read(files[order[0]]))),
                                               ("README.TXT", opened),
                                               (order[2], read(files[order[2]])),
                                               (b"EMPTY", tmp_path / "src" / "EMPTY")])
    for name in ("a.cdf", "b.cdf", "c.cdf"):
        assert read(tmp_path / name) == theirs, name
    with cdfarchive.open(tmp_path / "a.cdf") as archive:
        assert [e.raw_name for e in archive] == order


def test_create_refuses_before_writing(files, tmp_path):
    target = tmp_path / "new.cdf"
    cases = [
        ([("a/b", b"x")], cdfarchive.BadName, cdfarchive.Status.NAME_SLASH),
        ([("_x", b"x")], cdfarchive.BadName, cdfarchive.Status.NAME_START),
        ([("LONGER-THAN.12", b"x")], cdfarchive.BadName, cdfarchive.Status.NAME_TOO_LONG),
        ([("A", b"1"), ("a", b"2")], cdfarchive.NameTaken, cdfarchive.Status.NAME_EQUAL),
        ([("DIR", tmp_path / "src")], cdfarchive.SourceError, cdfarchive.Status.INPUT_IS_FOLDER),
    ]
    for sources, kind, status in cases:
        with pytest.raises(kind) as raised:
            cdfarchive.create(target, sources)
        assert raised.value.status == status
        assert not target.exists()
    with pytest.raises(FileNotFoundError) as raised:
        cdfarchive.create(target, [tmp_path / "missing"])
    assert raised.value.filename == os.fspath(tmp_path / "missing")
    with pytest.raises(ValueError):
        cdfarchive.create(target, [("A\0B", b"")])
    with pytest.raises(TypeError):
        cdfarchive.create(target, [("A", 5)])
    assert os.listdir(tmp_path) == ["src"]
    # An archive is there: kept, unless replace=True.
    cdfarchive.create(target, [("OLD", b"old")])
    old = read(target)
    with pytest.raises(cdfarchive.Exists) as raised:
        cdfarchive.create(target, [("NEW", b"new")])
    assert isinstance(raised.value, FileExistsError)
    assert raised.value.filename == os.fspath(target)
    assert read(target) == old
    cdfarchive.create(target, [("NEW", b"new")], replace=True)
    assert read(target) == pack([(b"NEW", b"new")])


def test_changes_write_what_cdf_writes(files, tmp_path):
    start = [files[b"README.TXT"], files[b"Data.Bin"]]
    cdf("create", tmp_path / "cdf.cdf", *start)
    cdfarchive.create(tmp_path / "py.cdf", start)
    changes_supported(tmp_path / "py.cdf")
    steps = [
        (["add", files[b"EMPTY"], files[b"CAF\xc9.TXT"]],
         lambda p: cdfarchive.add(p, [files[b"EMPTY"], files[b"CAF\xc9.TXT"]])),
        (["add", "-r", files[b"README.TXT"]],
         lambda p: cdfarchive.add(p, [files[b"README.TXT"]], replace=True)),
        (["rename", "data.bin", "NEW.BIN"], lambda p: cdfarchive.rename(p, "data.bin", "NEW.BIN")),
        (["remove", "readme.txt"], lambda p: cdfarchive.remove(p, "readme.txt")),
    ]
    for (command, *args), change in steps:
        cdf(command, *args[:1] if args[:1] == ["-r"] else [], tmp_path / "cdf.cdf",
            *(args[1:] if args[:1] == ["-r"] else args))
        change(tmp_path / "py.cdf")
        assert read(tmp_path / "py.cdf") == read(tmp_path / "cdf.cdf"), command


def test_add_makes_a_missing_archive_as_cdf_add_does(files, tmp_path):
    sources = [files[b"README.TXT"], files[b"CAF\xc9.TXT"], files[b"EMPTY"]]
    cdf("add", tmp_path / "cdf.cdf", *sources)
    changes_supported(tmp_path / "cdf.cdf")
    cdfarchive.add(tmp_path / "py.cdf", sources)
    cdfarchive.create(tmp_path / "made.cdf", sources)
    assert read(tmp_path / "py.cdf") == read(tmp_path / "cdf.cdf") == read(tmp_path / "made.cdf")
    # An empty file: as cdf add takes it.
    (tmp_path / "empty.cdf").write_bytes(b"")
    (tmp_path / "empty-cdf.cdf").write_bytes(b"")
    if cdf("add", tmp_path / "empty-cdf.cdf", sources[0], check=False).returncode == 0:
        cdfarchive.add(tmp_path / "empty.cdf", sources[0])
    else:
        with pytest.raises(cdfarchive.NotAnArchive):
            cdfarchive.add(tmp_path / "empty.cdf", sources[0])
    assert read(tmp_path / "empty.cdf") == read(tmp_path / "empty-cdf.cdf")
    # Refused as create() refuses, with nothing made.
    with pytest.raises(cdfarchive.NameTaken):
        cdfarchive.add(tmp_path / "new.cdf", [("A", b""), ("a", b"")], replace=True)
    with pytest.raises(FileNotFoundError) as raised:
        cdfarchive.add(tmp_path / "none" / "new.cdf", sources)
    assert raised.value.filename == os.fspath(tmp_path / "none" / "new.cdf")
    assert sorted(os.listdir(tmp_path)) == ["cdf.cdf", "empty-cdf.cdf", "empty.cdf", "made.cdf",
                                            "py.cdf", "src"]


def test_add_changes_an_archive_made_meanwhile(tmp_path, monkeypatch):
    # Another program makes the archive between the look that finds no
    # archive and the new archive taking the name: the new one is not
    # written over it, that archive is changed instead.
    path = tmp_path / "a.cdf"
    cdfarchive.create(tmp_path / "probe.cdf", [])
    changes_supported(tmp_path / "probe.cdf")
    real = cdfarchive._cdfarchive._create
    def made_meanwhile(target, items, replace):
        monkeypatch.setattr(cdfarchive._cdfarchive, "_create", real)
        real(target, [(b"OTHER", "memory", b"other")], False)
        real(target, items, replace)
    monkeypatch.setattr(cdfarchive._cdfarchive, "_create", made_meanwhile)
    cdfarchive.add(path, [("NEW", b"new")])
    assert read(path) == pack([(b"OTHER", b"other"), (b"NEW", b"new")])


def test_several_changes_in_one_commit(files, tmp_path):
    start = [files[b"README.TXT"], files[b"Data.Bin"], files[b"EMPTY"]]
    cdf("create", tmp_path / "cdf.cdf", *start)
    cdfarchive.create(tmp_path / "py.cdf", start)
    changes_supported(tmp_path / "py.cdf")
    os.chmod(tmp_path / "py.cdf", 0o640)
    os.symlink("py.cdf", tmp_path / "link.cdf")
    cdf("add", "-r", tmp_path / "cdf.cdf", files[b"CAF\xc9.TXT"], files[b"README.TXT"])
    cdf("remove", tmp_path / "cdf.cdf", "EMPTY")
    cdf("rename", tmp_path / "cdf.cdf", "data.bin", "D.BIN")
    with open(files[b"README.TXT"], "rb") as readme:
        with cdfarchive.change(tmp_path / "link.cdf") as c:
            c.add([files[b"CAF\xc9.TXT"], ("readme.txt", readme)], replace=True)
            c.remove("EMPTY")
            c.rename("data.bin", "D.BIN")
    assert read(tmp_path / "py.cdf") == read(tmp_path / "cdf.cdf")
    assert os.readlink(tmp_path / "link.cdf") == "py.cdf"
    assert os.stat(tmp_path / "py.cdf").st_mode & 0o777 == 0o640


def test_change_refusals_leave_the_archive(files, tmp_path):
    folder = tmp_path / "arc"
    folder.mkdir()
    path = folder / "a.cdf"
    cdfarchive.create(path, [files[b"README.TXT"], files[b"Data.Bin"]])
    changes_supported(path)
    before = read(path)

    def dropped():
        with cdfarchive.change(path) as c:
            c.remove("README.TXT")
            raise RuntimeError("dropped")

    def while_locked():
        with cdfarchive.change(path):
            cdfarchive.add(path, [("X", b"")])
    cases = [
        (lambda: cdfarchive.add(path, [files[b"README.TXT"]]), cdfarchive.EntryExists),
        (lambda: cdfarchive.add(path, [("NEW", b""), ("new", b"")]), cdfarchive.EntryExists),
        (lambda: cdfarchive.add(path, [("NEW", b""), ("a/b", b"")]), cdfarchive.BadName),
        (lambda: cdfarchive.add(path, [("NEW", b""), ("SELF", path)]), cdfarchive.SourceError),
        (lambda: cdfarchive.add(path, [("NEW", b""), ("DIR", folder)]), cdfarchive.SourceError),
        (lambda: cdfarchive.add(path, [("NEW", b""), tmp_path / "none"]), FileNotFoundError),
        (lambda: cdfarchive.remove(path, ["README.TXT", "NOPE"]), cdfarchive.NotFound),
        (lambda: cdfarchive.rename(path, "README.TXT", "data.bin"), cdfarchive.NameTaken),
        (lambda: cdfarchive.rename(path, "README.TXT", "a:b"), cdfarchive.BadName),
        (lambda: cdfarchive.rename(path, "README.TXT", "THIRTEEN.TXTX"), cdfarchive.BadName),
        (lambda: cdfarchive.rename(path, "NOPE", "NEW"), cdfarchive.NotFound),
        (dropped, RuntimeError),
        (while_locked, cdfarchive.Locked),
    ]
    for call, kind in cases:
        with pytest.raises(kind):
            call()
        assert read(path) == before
        assert os.listdir(folder) == ["a.cdf"]
    with cdfarchive.change(path) as c:
        c.add(("X.TXT", b"x"))
        c.rename("readme.txt", "R.TXT")
        c.remove("Data.Bin")
    with cdfarchive.open(path) as archive:
        assert archive.names() == ["R.TXT", "X.TXT"]
        assert archive.read("r.txt") == b"read me\n"


def test_force_and_lock(files, tmp_path):
    # force=True changes a read-only archive, as cdf add --force does;
    # lock=False takes no lock, so that a change is made while another
    # program holds it, as cdf add --no-lock does.
    import fcntl
    start = [files[b"README.TXT"]]
    cdf("create", tmp_path / "cdf.cdf", *start)
    cdfarchive.create(tmp_path / "py.cdf", start)
    changes_supported(tmp_path / "py.cdf")
    for name in ("cdf.cdf", "py.cdf"):
        os.chmod(tmp_path / name, 0o444)
    with pytest.raises(cdfarchive.ReadOnly):
        cdfarchive.add(tmp_path / "py.cdf", files[b"EMPTY"])
    cdf("add", "--force", tmp_path / "cdf.cdf", files[b"EMPTY"])
    cdfarchive.add(tmp_path / "py.cdf", files[b"EMPTY"], force=True)
    assert read(tmp_path / "py.cdf") == read(tmp_path / "cdf.cdf")
    assert os.stat(tmp_path / "py.cdf").st_mode & 0o777 == 0o444
    with open(tmp_path / "py.cdf", "rb") as held, open(tmp_path / "cdf.cdf", "rb") as other:
        fcntl.flock(held, fcntl.LOCK_EX)
        fcntl.flock(other, fcntl.LOCK_EX)
        with pytest.raises(cdfarchive.Locked):
            cdfarchive.rename(tmp_path / "py.cdf", "EMPTY", "E", force=True)
        cdf("rename", "--force", "--no-lock", tmp_path / "cdf.cdf", "EMPTY", "E")
        cdfarchive.rename(tmp_path / "py.cdf", "EMPTY", "E", force=True, lock=False)
    assert read(tmp_path / "py.cdf") == read(tmp_path / "cdf.cdf")
