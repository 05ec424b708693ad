# Sourced by the packaging tests (its variables begin with cc_).
#
# check_consumer PROGRAM SAMPLE_DIR WORK_DIR: runs a built consumer
# (tests/consumer/consumer.c) on the sample archive in WORK_DIR, which it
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

# check_links PROGRAM SHARED: PROGRAM needs libcdfarchive.so.1 when SHARED
# is 1, and no shared libcdfarchive at all when it is 0.
check_links() {
  cc_needed=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(libcdfarchive[^]]*\)\].*/\1/p')
  if [ "$2" = 1 ] && [ "$cc_needed" != libcdfarchive.so.1 ]; then
    echo "$1 needs \"$cc_needed\", not libcdfarchive.so.1"
    exit 1
  fi
  if [ "$2" = 0 ] && [ -n "$cc_needed" ]; then
    echo "$1, linked statically, needs $cc_needed"
    exit 1
  fi
}

# check_plugin PLUGIN_USER SAMPLE_DIR: the program that calls the shared
# object with the static library inside counts the sample's entries.
check_plugin() {
  cc_out=$("$1" "$2/sample.cdf")
  [ "$cc_out" = "4 entries" ] || { echo "$1 printed: $cc_out"; exit 1; }
}

# build_with_pkg_config PKGCONFIG_DIR CC CONSUMER_DIR OUTPUT: builds the
# consumer as C99 with the flags that pkg-config gives for cdfarchive,
# looking in PKGCONFIG_DIR alone (with the options in CDF_PC_ARGS, if any):
# OUTPUT against the shared library,
# OUTPUT-static against the static one (with the libraries it needs, from
# --static).
build_with_pkg_config() {
  cc_cflags=$(PKG_CONFIG_LIBDIR="$1" PKG_CONFIG_PATH="" pkg-config ${CDF_PC_ARGS:-} --cflags cdfarchive)
  cc_libs=$(PKG_CONFIG_LIBDIR="$1" PKG_CONFIG_PATH="" pkg-config ${CDF_PC_ARGS:-} --libs cdfarchive)
  cc_static=$(PKG_CONFIG_LIBDIR="$1" PKG_CONFIG_PATH="" pkg-config ${CDF_PC_ARGS:-} --static --libs cdfarchive |
    sed 's/-lcdfarchive/-l:libcdfarchive.a/')
  # shellcheck disable=SC2086 # the flags are words
  "$2" -std=c99 -Wall -Wextra -pedantic -Werror -o "$4" "$3/consumer.c" $cc_cflags $cc_libs
  # shellcheck disable=SC2086
  "$2" -std=c99 -Wall -Wextra -pedantic -Werror -o "$4-static" "$3/consumer.c" $cc_cflags \
    $cc_static
}
