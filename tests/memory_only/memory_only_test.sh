#!/bin/sh
# memory_only_test.sh CMAKE SOURCE_DIR CXX CC SAMPLE_DIR SCRATCH
# Builds the library alone as a browser's build has it (CDF_FILE_OUTPUT
# off: no output files), links memory_only.c to it, and runs that on the
# sample archive in an empty folder: every entry listed and copied,
# extraction refused, the archive written again byte for byte, and nothing
# left in the folder.
set -eu
cmake=$1 source=$2 cxx=$3 cc=$4 samples=$5 scratch=$6
rm -rf "$scratch"
mkdir -p "$scratch/run"
"$cmake" -S "$source" -B "$scratch/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_COMPILER="$cxx" -DCDF_WERROR=ON -DCDF_FILE_OUTPUT=OFF >"$scratch/log" 2>&1 ||
  { cat "$scratch/log"; exit 1; }
"$cmake" --build "$scratch/build" --target cdf_archive >>"$scratch/log" 2>&1 ||
  { cat "$scratch/log"; exit 1; }
"$cc" -std=c99 -Wall -Wextra -pedantic -Werror -I"$source/archive" -o "$scratch/memory_only" \
  "$source/tests/memory_only/memory_only.c" "$scratch/build/archive/libcdfarchive.a" \
  -lstdc++ -lm -pthread
(cd "$scratch/run" && "$scratch/memory_only" "$samples/sample.cdf") >"$scratch/out"
printf '%s\n' "README.TXT 156 CDF_ERR_UNSUPPORTED" "HELLO.TXT 60 CDF_ERR_UNSUPPORTED" \
  "BYTES.BIN 256 CDF_ERR_UNSUPPORTED" "EMPTY.DAT 0 CDF_ERR_UNSUPPORTED" "same archive" \
  >"$scratch/expected"
if ! cmp -s "$scratch/out" "$scratch/expected"; then
  echo "memory_only printed:"
  cat "$scratch/out"
  exit 1
fi
left=$(ls -A "$scratch/run")
[ -z "$left" ] || { echo "left in the folder: $left"; exit 1; }
