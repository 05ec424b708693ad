#!/bin/sh
# consumer_test.sh CMAKE BUILD_DIR CONFIG GENERATOR CC VERSION CONSUMER_DIR
#                  SAMPLE_DIR SCRATCH
# Installs the build tree into a scratch prefix, builds the consumer project
# (C99) against that prefix alone, with CMake and with pkg-config, against
# the shared and the static library, and runs each build on the sample
# archive: their whole output and the file they extract must match. The
# shared object that links the static library is built and called too.
set -eu
cmake=$1 build=$2 config=$3 generator=$4 cc=$5 version=$6 consumer=$7
samples=$8 scratch=$9

rm -rf "$scratch"
"$cmake" --install "$build" --config "$config" --prefix "$scratch/prefix"
# The changelogs and copyright files are the Debian packages' own.
if [ -e "$scratch/prefix/share/doc" ]; then
  find "$scratch/prefix/share/doc"
  echo "cmake --install put the Debian packages' files into the prefix"
  exit 1
fi
"$cmake" -S "$consumer" -B "$scratch/build" -G "$generator" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_BUILD_TYPE="$config" \
  -DCMAKE_PREFIX_PATH="$scratch/prefix" -DCDF_VERSION="$version"
# The package must have come from the scratch prefix, not from a copy
# installed elsewhere on the machine.
if ! grep -qx "CdfArchive_DIR:PATH=$scratch/prefix/.*" "$scratch/build/CMakeCache.txt"; then
  grep '^CdfArchive_DIR' "$scratch/build/CMakeCache.txt"
  echo "the consumer found CdfArchive outside $scratch/prefix"
  exit 1
fi
"$cmake" --build "$scratch/build" --verbose

. "$(dirname "$0")/consumer_check.sh"
check_links "$scratch/build/consumer" 1
check_links "$scratch/build/consumer_static" 0
check_consumer "$scratch/build/consumer" "$samples" "$scratch/cmake-run"
check_consumer "$scratch/build/consumer_static" "$samples" "$scratch/cmake-static-run"
check_plugin "$scratch/build/plugin_user" "$samples"

# Without CMake: the pkg-config file of the same prefix, wherever it lies.
pc_dir=$(dirname "$(find "$scratch/prefix" -name cdfarchive.pc)")
build_with_pkg_config "$pc_dir" "$cc" "$consumer" "$scratch/consumer-pc"
check_links "$scratch/consumer-pc" 1
check_links "$scratch/consumer-pc-static" 0
LD_LIBRARY_PATH=$(dirname "$pc_dir") check_consumer "$scratch/consumer-pc" "$samples" \
  "$scratch/pkg-config-run"
check_consumer "$scratch/consumer-pc-static" "$samples" "$scratch/pkg-config-static-run"
