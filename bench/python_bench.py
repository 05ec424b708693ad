"""python_bench.py [--quick] [--runs N] [--cdf CDF] WORK: times the cdfarchive
Python package against the standard library's tarfile and zipfile on the
same entries, in this process, by turns (each run of one followed by a run
of the other, so that both share the machine's load), and prints one row per
case with the median times, their ratio and the target, as bench/run does.

  listing 1,000,000 entries into Entry objects: vs tarfile getmembers() of a
      tar of the same names, and vs zipfile.ZipFile(...).infolist() of a
      stored zip of them
  reading 100,000 entries of 4 KiB into bytes: vs zipfile's read of each
      (both archives opened before the clock starts)
  extract_all of 100,000 entries of 64 B into an empty folder: vs tarfile's
      extractall, and vs cdf extract of the same archive
  100,000 lookups by name (in another case) in the 1,000,000 entries, from
      opening the archive: vs a dict made from entries() by hand
  one entry added to the archive of 100,000 entries, then removed: vs cdf add
      and cdf remove of the same archive

The inputs are made in WORK (which must exist), and stay there.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tarfile
import time
import zipfile

import cdfarchive


def names(count):
    return [f"F{i:07d}.DAT" for i in range(count)]


def make_inputs(work, many, pages, small):
    made = {}
    listing = names(many)
    made["many.cdf"] = lambda p: cdfarchive.create(p, [(n, b"") for n in listing])
    made["many.tar"] = lambda p: write_tar(p, [(n, b"") for n in listing])
    made["many.zip"] = lambda p: write_zip(p, [(n, b"") for n in listing])
    page = [(n, os.urandom(4096)) for n in names(pages)]
    made["pages.cdf"] = lambda p: cdfarchive.create(p, page)
    made["pages.zip"] = lambda p: write_zip(p, page)
    tiny = [(n, os.urandom(64)) for n in names(small)]
    made["small.cdf"] = lambda p: cdfarchive.create(p, tiny)
    made["small.tar"] = lambda p: write_tar(p, tiny)
    for name, make in made.items():
        path = os.path.join(work, name)
        if not os.path.exists(path):
            print(f"making {name}", file=sys.stderr)
            make(path + ".part")
            os.rename(path + ".part", path)
        with open(path, "rb") as f:  # warm
            while f.read(1 << 20):
                pass


def write_tar(path, files):
    import io
    with tarfile.open(path, "w", format=tarfile.GNU_FORMAT) as tar:
        for name, data in files:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mtime = 0
            tar.addfile(info, io.BytesIO(data))


def write_zip(path, files):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        for name, data in files:
            z.writestr(zipfile.ZipInfo(name, (1980, 1, 1, 0, 0, 0)), data)


def timed(prepare, run):
    state = prepare() if prepare else None
    start = time.perf_counter()
    result = run(state)
    end = time.perf_counter()
    return end - start, result


def interleave(runs, a, b, prepare_a=None, prepare_b=None):
    """Median seconds of a and of b, run by turns."""
    times_a, times_b = [], []
    for _ in range(runs):
        times_a.append(timed(prepare_a, a)[0])
        times_b.append(timed(prepare_b, b)[0])
    return statistics.median(times_a), statistics.median(times_b)


def row(label, ours, theirs, target=None):
    ratio = ours / theirs
    if target is None:
        print(f"{label:<44} {ours:9.4f} {theirs:9.4f} {ratio:7.3f}", flush=True)
        return
    verdict = "met" if ratio <= target else "MISSED"
    print(f"{label:<44} {ours:9.4f} {theirs:9.4f} {ratio:7.3f}  <= {target:<4} {verdict}",
          flush=True)


def fresh(folder):
    def prepare():
        shutil.rmtree(folder, ignore_errors=True)
        os.mkdir(folder)
        os.sync()
    return prepare


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("work")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--cdf", default="cdf")
    args = parser.parse_args()
    many, pages, small = (10000, 2000, 2000) if args.quick else (1000000, 100000, 100000)
    lookups = many // 10
    work = args.work
    make_inputs(work, many, pages, small)
    p = lambda name: os.path.join(work, name)  # noqa: E731

    def list_cdf(_):
        with cdfarchive.open(p("many.cdf")) as archive:
            entries = archive.entries()
        assert len(entries) == many
        return entries

    def list_tar(_):
        with tarfile.open(p("many.tar")) as tar:
            return tar.getmembers()

    def list_zip(_):
        with zipfile.ZipFile(p("many.zip")) as z:
            return z.infolist()

    assert [e.name for e in list_cdf(None)] == [m.name for m in list_tar(None)] == \
        [i.filename for i in list_zip(None)]
    ours, theirs = interleave(args.runs, list_cdf, list_tar)
    row(f"P1. list {many} into Entry vs tarfile", ours, theirs, 0.05)
    ours, theirs = interleave(args.runs, list_cdf, list_zip)
    row("    vs zipfile infolist()", ours, theirs, 0.1)

    # Lookups by name, in another case than stored, from a fresh open: the
    # package's index of names against a dict made of entries() by hand.
    import random
    wanted = [n.lower() for n in random.Random(1).choices(names(many), k=lookups)]

    def find_cdf(_):
        with cdfarchive.open(p("many.cdf")) as archive:
            return [archive.find(n) for n in wanted]

    def find_dict(_):
        with cdfarchive.open(p("many.cdf")) as archive:
            by_name = {}
            for e in archive.entries():
                by_name.setdefault(e.raw_name.lower(), e)
            return [by_name.get(n.encode()) for n in wanted]

    assert [e.index for e in find_cdf(None)] == [e.index for e in find_dict(None)]
    ours, theirs = interleave(args.runs, find_cdf, find_dict)
    row(f"P4. find {lookups} names in {many} vs a dict", ours, theirs)

    archive = cdfarchive.open(p("pages.cdf"))
    stored = zipfile.ZipFile(p("pages.zip"))
    entries, infos = archive.entries(), stored.infolist()

    def read_cdf(_):
        return [archive.read(e) for e in entries]

    def read_zip(_):
        return [stored.read(i) for i in infos]

    assert read_cdf(None) == read_zip(None)
    ours, theirs = interleave(args.runs, read_cdf, read_zip)
    row(f"P2. read {pages} x 4 KiB vs zipfile read", ours, theirs, 0.5)
    archive.close()
    stored.close()

    out_a, out_b = p("out-a"), p("out-b")

    def extract_cdf(_):
        with cdfarchive.open(p("small.cdf")) as a:
            a.extract_all(out_a)

    def extract_tar(_):
        with tarfile.open(p("small.tar")) as tar:
            tar.extractall(out_b)

    def extract_cli(_):
        subprocess.run([args.cdf, "extract", "-q", "-C", out_b, p("small.cdf")], check=True)

    ours, theirs = interleave(args.runs, extract_cdf, extract_tar, fresh(out_a), fresh(out_b))
    assert sorted(os.listdir(out_a)) == sorted(os.listdir(out_b)) == names(small)
    row(f"P3. extract_all {small} x 64 B vs tarfile", ours, theirs, 1.0)
    ours, theirs = interleave(args.runs, extract_cdf, extract_cli, fresh(out_a), fresh(out_b))
    row("    vs cdf extract", ours, theirs)
    shutil.rmtree(out_a)
    shutil.rmtree(out_b)

    # A change of an archive of many entries: one entry added, then removed
    # again, each a new archive, against cdf add and cdf remove of a copy.
    shutil.copyfile(p("small.cdf"), p("change-a.cdf"))
    shutil.copyfile(p("small.cdf"), p("change-b.cdf"))
    with open(p("new.bin"), "wb") as f:
        f.write(b"new entry")

    def change_cdf(_):
        cdfarchive.add(p("change-a.cdf"), p("new.bin"))
        cdfarchive.remove(p("change-a.cdf"), "new.bin")

    def change_cli(_):
        subprocess.run([args.cdf, "add", "--no-wait", "--no-progress", p("change-b.cdf"), p("new.bin")], check=True)
        subprocess.run([args.cdf, "remove", "--no-wait", "--no-progress", p("change-b.cdf"), "new.bin"], check=True)

    ours, theirs = interleave(args.runs, change_cdf, change_cli)
    with open(p("change-a.cdf"), "rb") as a, open(p("change-b.cdf"), "rb") as b:
        assert a.read() == b.read()
    row(f"P5. add + remove 1 in {small} vs cdf", ours, theirs)


if __name__ == "__main__":
    main()
