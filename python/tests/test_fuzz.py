"""The fuzz harness (fuzz_harness.py) over the fuzz targets' starting corpus
(fuzz/make_corpus.cpp, built as CDF_CORPUS_MAKER) and mutations of it, in a
process of its own, for CDF_PYTHON_FUZZ_SECONDS (default 20)."""

import os
import subprocess
import sys

import pytest

MAKER = os.environ.get("CDF_CORPUS_MAKER")


@pytest.mark.skipif(not MAKER, reason="CDF_CORPUS_MAKER names no corpus maker")
def test_no_archive_crashes_the_module(tmp_path):
    corpus, scratch = tmp_path / "corpus", tmp_path / "scratch"
    corpus.mkdir()
    scratch.mkdir()
    subprocess.run([MAKER, corpus], check=True)
    seconds = os.environ.get("CDF_PYTHON_FUZZ_SECONDS", "20")
    done = subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__),
                                                        "fuzz_harness.py"),
                           corpus, scratch, seconds], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.endswith(" archives\n")
