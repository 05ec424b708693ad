"""The extension module of cdfarchive, for pip (pyproject.toml has the rest).

The library comes from an installed libcdfarchive-dev where pkg-config finds
it (the module then loads libcdfarchive.so.1); otherwise its sources in this
source tree (../archive) are compiled into the module.
"""

import glob
import os
import shutil
import subprocess

from pybind11.setup_helpers import Pybind11Extension, build_ext
from setuptools import setup

here = os.path.dirname(os.path.abspath(__file__))


def pkg_config(*args):
    if shutil.which("pkg-config") is None or os.environ.get("CDF_FROM_SOURCE") == "1":
        return None
    done = subprocess.run(["pkg-config", *args, "cdfarchive"], capture_output=True, text=True)
    return done.stdout.split() if done.returncode == 0 else None


sources = [os.path.join("src", "module.cpp"), os.path.join("src", "entry.cpp")]
flags = pkg_config("--cflags")
libs = pkg_config("--libs")
if flags is not None and libs is not None:
    include_dirs = [f[2:] for f in flags if f.startswith("-I")]
    extra_link = libs
    define = []
else:
    library = os.path.join(here, "..", "archive")
    if not os.path.exists(os.path.join(library, "cdfarchive.h")):
        raise SystemExit("cdfarchive: no libcdfarchive-dev installed (pkg-config cdfarchive) "
                         "and no library sources in ../archive")
    # The library's sources of a POSIX build with output files, its folders
    # (safe_files/) included: all but those of Windows and those of the
    # build without files (*_none.cpp).
    def posix(name):
        return "windows" not in name and not name.endswith("_none.cpp")
    library_sources = sorted(
        os.path.relpath(p, here)
        for p in glob.glob(os.path.join(library, "**", "*.cpp"), recursive=True)
        if posix(os.path.basename(p)))
    sources += library_sources
    include_dirs = [library]
    extra_link = ["-pthread"]
    define = [("CDF_BUILDING_LIBRARY", None)]

setup(
    ext_modules=[Pybind11Extension(
        "cdfarchive._cdfarchive", sources, include_dirs=include_dirs, cxx_std=20,
        define_macros=define + [("_FILE_OFFSET_BITS", "64")], extra_link_args=extra_link)],
    cmdclass={"build_ext": build_ext},
)
