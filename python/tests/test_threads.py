"""One archive shared by eight threads at once: extraction into eight folders
and into one, and reading, each byte for byte."""

import os
import threading

import cdfarchive
from conftest import pack, tree

FILES = [(b"F%04d.DAT" % i, os.urandom(i * 37 % 5000)) for i in range(300)]


def run_threads(count, work):
    errors = []
    barrier = threading.Barrier(count)

    def body(n):
        try:
            barrier.wait()
            work(n)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)
    threads = [threading.Thread(target=body, args=(n,)) for n in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_eight_threads_extract_at_once(write, tmp_path):
    path = write("t.cdf", pack(FILES))
    expected = dict(FILES)
    with cdfarchive.open(path) as archive:
        folders = [tmp_path / f"out{n}" for n in range(8)]
        for folder in folders:
            folder.mkdir()
        (tmp_path / "shared").mkdir()

        def work(n):
            archive.extract_all(folders[n], threads=2)
            for entry in archive:
                archive.extract(entry, tmp_path / "shared")
                assert archive.read(entry) == expected[entry.raw_name]
            with archive.open_entry(n) as f:
                assert f.read() == FILES[n][1]
        run_threads(8, work)
    for folder in folders + [tmp_path / "shared"]:
        assert tree(folder) == expected
    assert sorted(os.listdir(tmp_path)) == sorted([f"out{n}" for n in range(8)] + ["shared",
                                                                                   "t.cdf"])


def test_close_while_threads_read(write):
    path = write("t.cdf", pack(FILES))
    archive = cdfarchive.open(path)
    seen = []

    def work(n):
        if n == 0:
            archive.close()
            return
        try:
            for entry in archive.entries():
                seen.append(archive.read(entry) == dict(FILES)[entry.raw_name])
        except ValueError as e:
            assert "closed archive" in str(e)
    run_threads(8, work)
    assert all(seen)


def test_eight_threads_look_names_up_at_once(write):
    # Lookups by name from eight threads, while one of them builds the
    # archive's index of names and after.
    names = [n for n, _ in FILES]
    with cdfarchive.open(write("t.cdf", pack(FILES))) as archive:
        def work(n):
            for _ in range(40):
                for i in range(n, len(names), 8):
                    assert archive.find(names[i].lower()).index == i
                assert archive.find("NONE") is None
        run_threads(8, work)


def test_ctrl_c_stops_extract_all_between_files(tmp_path):
    # SIGINT, as Ctrl+C sends it, while extract_all runs with the GIL let go:
    # Python's handler raises KeyboardInterrupt on the calling thread, the
    # files being made are finished, no others are begun, and nothing but
    # whole files is left.
    import signal
    path = tmp_path / "many.cdf"
    cdfarchive.create(path, [("F%06d" % i, b"x") for i in range(100000)])
    out = tmp_path / "out"
    out.mkdir()
    timer = threading.Timer(0.1, os.kill, (os.getpid(), signal.SIGINT))
    with cdfarchive.open(path) as archive:
        timer.start()
        try:
            archive.extract_all(out)
        except KeyboardInterrupt:
            pass
        else:
            raise AssertionError("extract_all ended before the signal came")
        finally:
            timer.join()
    left = os.listdir(out)
    assert len(left) < 100000
    assert all(name.startswith("F") and (out / name).read_bytes() == b"x" for name in left)


def test_other_threads_run_while_extract_all_works(tmp_path):
    # The GIL is let go for the call: the main thread keeps running while
    # another thread is inside extract_all.
    import time
    path = tmp_path / "many.cdf"
    cdfarchive.create(path, [("F%06d" % i, b"x") for i in range(50000)])
    (tmp_path / "out").mkdir()
    span = []

    def extract():
        with cdfarchive.open(path) as archive:
            span.append(time.monotonic())
            archive.extract_all(tmp_path / "out", threads=1)
            span.append(time.monotonic())
    thread = threading.Thread(target=extract)
    ticks = []
    thread.start()
    while thread.is_alive():
        ticks.append(time.monotonic())
        time.sleep(0.001)
    thread.join()
    start, end = span
    assert end - start > 0.05, "too quick to tell"
    inside = [t for t in ticks if start + (end - start) / 4 < t < end - (end - start) / 4]
    assert len(inside) >= 5
