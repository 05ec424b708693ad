# Sourced by the packaging tests (its variables begin with cc_).
#
# check_consumer PROGRAM SAMPLE_DIR WORK_DIR: runs a built consumer
# (tests/consumer/main.cpp) on the sample archive in WORK_DIR, which it
# empties first: its whole output and the file it extracts must match.
check_consumer() {
  cc_program=$1 cc_samples=$2 cc_work=$3
  rm -rf "$cc_work"
  mkdir -p "$cc_work/run"
  cc_status=0
  (cd "$cc_work/run" && "$cc_program" "$cc_samples/sample.cdf" hello.txt) \
    >"$cc_work/out" || cc_status=$?
  printf '%s\n' "README.TXT 90 9C" "HELLO.TXT 12C 3C" "BYTES.BIN 168 100" \
    "EMPTY.DAT 268 0" "extracted HELLO.TXT" >"$cc_work/expected"
  if [ "$cc_status" -ne 0 ] || ! cmp -s "$cc_work/out" "$cc_work/expected"; then
    echo "$cc_program exited with $cc_status; its output, then the expected one:"
    cat "$cc_work/out"
    echo ---
    cat "$cc_work/expected"
    exit 1
  fi
  cmp "$cc_work/run/HELLO.TXT" "$cc_samples/src/HELLO.TXT"
}

# build_with_pkg_config PKGCONFIG_DIR CXX CONSUMER_DIR OUTPUT: builds the
# consumer with the flags that pkg-config gives for cdfarchive, looking in
# PKGCONFIG_DIR alone.
build_with_pkg_config() {
  cc_flags=$(PKG_CONFIG_LIBDIR="$1" PKG_CONFIG_PATH="" pkg-config --cflags --libs cdfarchive)
  # shellcheck disable=SC2086 # the flags are words
  "$2" -std=c++17 -pedantic-errors -o "$4" "$3/main.cpp" $cc_flags
}
