#!/bin/sh
# pip_install_test.sh PYTHON SOURCE_DIR SCRATCH: installs the package as the
# README says, offline, into a fresh virtual environment that sees the
# system's packages (Debian's setuptools, pybind11 and pytest), from a copy
# of the source tree (pip builds in the tree it is given), with the library
# compiled from the tree's sources; then runs the package's tests of
# reading, errors and its stubs on it.
set -eu
python=$1 source=$2 scratch=$3
rm -rf "$scratch"
mkdir -p "$scratch/tree"
cp -r "$source/archive" "$scratch/tree/archive"
mkdir "$scratch/tree/python"
(cd "$source/python" && cp -r README.md pyproject.toml setup.py cdfarchive src tests \
  "$scratch/tree/python/")
"$python" -m venv --system-site-packages "$scratch/venv"
cd "$scratch/tree"
if ! CDF_FROM_SOURCE=1 "$scratch/venv/bin/pip" install --no-index --no-build-isolation ./python \
  >"$scratch/pip.log" 2>&1; then
  cat "$scratch/pip.log"
  echo "pip install failed"
  exit 1
fi
cd "$scratch"
where=$("$scratch/venv/bin/python" -c 'import cdfarchive; print(cdfarchive.__file__)')
case $where in
  "$scratch/venv/"*) ;;
  *) echo "cdfarchive came from $where"; exit 1 ;;
esac
tests=$scratch/tree/python/tests
"$scratch/venv/bin/python" -m pytest -q -p no:cacheprovider "$tests/test_reading.py" \
  "$tests/test_errors.py" "$tests/test_package.py"
