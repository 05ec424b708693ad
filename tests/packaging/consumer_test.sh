#!/bin/sh
# consumer_test.sh CMAKE BUILD_DIR CONFIG GENERATOR CXX VERSION CONSUMER_DIR
#                  SAMPLE_DIR SCRATCH
# Installs the build tree into a scratch prefix, builds the consumer project
# against that prefix alone, and runs it on the sample archive: its whole
# output and the file it extracts must match.
set -eu
cmake=$1 build=$2 config=$3 generator=$4 cxx=$5 version=$6 consumer=$7
samples=$8 scratch=$9

rm -rf "$scratch"
mkdir -p "$scratch/run"
"$cmake" --install "$build" --config "$config" --prefix "$scratch/prefix"
"$cmake" -S "$consumer" -B "$scratch/build" -G "$generator" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE="$config" \
  -DCMAKE_PREFIX_PATH="$scratch/prefix" -DCDF_VERSION="$version"
# The package must have come from the scratch prefix, not from a copy
# installed elsewhere on the machine.
if ! grep -qx "CdfArchive_DIR:PATH=$scratch/prefix/.*" "$scratch/build/CMakeCache.txt"; then
  grep '^CdfArchive_DIR' "$scratch/build/CMakeCache.txt"
  echo "the consumer found CdfArchive outside $scratch/prefix"
  exit 1
fi
"$cmake" --build "$scratch/build" --verbose

cd "$scratch/run"
status=0
"$scratch/build/consumer" "$samples/sample.cdf" hello.txt >"$scratch/out" ||
  status=$?
printf '%s\n' "README.TXT 90 9C" "HELLO.TXT 12C 3C" "BYTES.BIN 168 100" \
  "EMPTY.DAT 268 0" "extracted HELLO.TXT" >"$scratch/expected"
if [ "$status" -ne 0 ] || ! cmp -s "$scratch/out" "$scratch/expected"; then
  echo "consumer exited with $status; its output, then the expected one:"
  cat "$scratch/out"
  echo ---
  cat "$scratch/expected"
  exit 1
fi
cmp "$scratch/run/HELLO.TXT" "$samples/src/HELLO.TXT"
