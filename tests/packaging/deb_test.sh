#!/bin/sh
# deb_test.sh CPACK CPACK_CONFIG VERSION WITH_VARNOW SAMPLE_DIR SCRATCH
# Builds the Debian package, unpacks it into a scratch root and runs the
# varno it holds on the sample archive: its whole output, its exit status
# and the file it extracts must match. Also checks the package's name,
# version and contents.
set -eu
cpack=$1 config=$2 version=$3 with_varnow=$4 samples=$5 scratch=$6

fail() {
  echo "$*"
  exit 1
}

rm -rf "$scratch"
mkdir -p "$scratch/run"
if ! "$cpack" --config "$config" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log"
  fail "cpack failed"
fi
set -- "$scratch"/out/*.deb
[ $# -eq 1 ] && [ -f "$1" ] || fail "expected one .deb, found: $*"
deb=$1

fields=$(dpkg-deb --field "$deb" Package Version)
expected_fields=$(printf 'Package: varno\nVersion: %s-1' "$version")
[ "$fields" = "$expected_fields" ] || fail "package fields: $fields"
depends=$(dpkg-deb --field "$deb" Depends)
case "$depends" in
  *libc6*) ;;
  *) fail "Depends does not name the C library: $depends" ;;
esac

root=$scratch/root
dpkg -x "$deb" "$root"
# cdf mount runs over FUSE, whose tools come with fuse3.
if [ -f "$root/usr/bin/cdf" ]; then
  case ", $depends," in
    *", fuse3,"*) ;;
    *) fail "the package holds cdf but does not depend on fuse3: $depends" ;;
  esac
fi
files="usr/bin/varno usr/share/man/man1/varno.1.gz usr/include/cdf/cdf_archive.h
  usr/bin/cdf usr/share/man/man1/cdf.1.gz
  usr/share/bash-completion/completions/cdf"
if [ "$with_varnow" = 1 ]; then
  files="$files usr/bin/varnow usr/share/man/man1/varnow.1.gz
    usr/share/applications/varnow.desktop
    usr/share/icons/hicolor/scalable/apps/varnow.svg"
fi
for file in $files; do
  [ -f "$root/$file" ] || fail "the package lacks /$file"
done
for file in libcdf_archive.a CdfArchiveConfig.cmake CdfArchiveConfigVersion.cmake; do
  [ -n "$(find "$root/usr/lib" -name "$file")" ] || fail "the package lacks $file"
done
LC_ALL=C.UTF-8 man -l "$root/usr/share/man/man1/varno.1.gz" 2>/dev/null |
  grep -qF "varno $version" || fail "the packaged varno(1) does not render"

# The packaged varno, listing and extracting.
run() {
  status=0
  (cd "$scratch/run" && "$root/usr/bin/varno" "$@") >"$scratch/stdout" || status=$?
}
run "$samples/sample.cdf"
printf '\nNum Entrys: 4\nREADME.TXT\nHELLO.TXT\nBYTES.BIN\nEMPTY.DAT\n' \
  >"$scratch/expected"
[ "$status" -eq 0 ] || fail "varno listed with status $status"
cmp "$scratch/stdout" "$scratch/expected" || fail "listing differs"

run "$samples/sample.cdf" hello.txt
printf '\nNum Entrys: 4\nFile: HELLO.TXT, offset: 12C, size: 3C\n' \
  >"$scratch/expected"
[ "$status" -eq 0 ] || fail "varno extracted with status $status"
cmp "$scratch/stdout" "$scratch/expected" || fail "extraction output differs"
cmp "$scratch/run/HELLO.TXT" "$samples/src/HELLO.TXT"

# The packaged cdf, listing in detail.
status=0
(cd "$scratch/run" && "$root/usr/bin/cdf" list -l "$samples/sample.cdf") >"$scratch/stdout" || status=$?
printf '%s\n' 'index  offset          size  name' \
  '    0  00000090         156  README.TXT' \
  '    1  0000012C          60  HELLO.TXT' \
  '    2  00000168         256  BYTES.BIN' \
  '    3  00000268           0  EMPTY.DAT' \
  '4 entries, 472 bytes' >"$scratch/expected"
[ "$status" -eq 0 ] || fail "cdf listed with status $status"
cmp "$scratch/stdout" "$scratch/expected" || fail "cdf listing differs"
