#!/bin/sh
# deb_test.sh CPACK CPACK_CONFIG VERSION WITH_VARNOW SAMPLE_DIR CONSUMER_DIR
#             CMAKE GENERATOR CC SCRATCH [PYTHON]
# Builds the Debian packages and checks each as Debian users get it: its
# name, version, dependencies and files; all of them installed with dpkg
# into a fresh root (over the single package "varno" of earlier versions,
# which they replace); the installed varno and cdf run on the sample
# archive; the consumer project (C99) built against the development
# package with CMake and with pkg-config, shared and static; and lintian,
# which must find no error.
set -eu
cpack=$1 config=$2 version=$3 with_varnow=$4 samples=$5 consumer=$6
cmake=$7 generator=$8 cc=$9 scratch=${10}
# The python3 that python3-cdfarchive is built for; none without it.
python=${11:-}
. "$(dirname "$0")/consumer_check.sh"

fail() {
  echo "$*"
  exit 1
}
# dpkg installs as root only (it gives the files their owner).
if [ "$(id -u)" -ne 0 ]; then
  echo "installing packages with dpkg needs root"
  exit 77
fi

rm -rf "$scratch"
mkdir -p "$scratch"
if ! "$cpack" --config "$config" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log"
  fail "cpack failed"
fi
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
debian_version=$version-1
tools=$scratch/out/cdfarchive-tools_${debian_version}_$arch.deb
varnow=$scratch/out/varnow_${debian_version}_$arch.deb
dev=$scratch/out/libcdfarchive-dev_${debian_version}_$arch.deb
runtime=$scratch/out/libcdfarchive1_${debian_version}_$arch.deb
debs="$runtime $tools $dev"
[ "$with_varnow" = 1 ] && debs="$debs $varnow"
pymodule=$scratch/out/python3-cdfarchive_${debian_version}_$arch.deb
[ -n "$python" ] && debs="$debs $pymodule"
made=$(cd "$scratch/out" && ls ./*.deb | sort)
expected=$(for deb in $debs; do echo "./$(basename "$deb")"; done | sort)
[ "$made" = "$expected" ] || fail "cpack made: $made"

# The files of package $1 (a .deb), regular files only, sorted.
files_of() {
  dpkg-deb --fsys-tarfile "$1" | tar -t | grep -v '/$' | sed 's|^\./||' | sort
}
# expect_files DEB FILE...: the package holds exactly these files.
expect_files() {
  deb=$1
  shift
  printf '%s\n' "$@" | sort >"$scratch/expected-files"
  files_of "$deb" >"$scratch/files"
  if ! cmp -s "$scratch/files" "$scratch/expected-files"; then
    echo "$(basename "$deb") holds other files than expected:"
    diff "$scratch/expected-files" "$scratch/files" || true
    exit 1
  fi
}
doc() { echo "usr/share/doc/$1/changelog.Debian.gz" "usr/share/doc/$1/copyright"; }
lib=usr/lib/$multiarch
# shellcheck disable=SC2046 # doc gives two words
expect_files "$tools" usr/bin/varno usr/bin/cdf usr/share/man/man1/varno.1.gz \
  usr/share/man/man1/cdf.1.gz usr/share/bash-completion/completions/cdf \
  $(doc cdfarchive-tools)
config_files=$(files_of "$dev" | grep "^$lib/cmake/CdfArchive/CdfArchiveTargets-.*\.cmake$" || true)
[ -n "$config_files" ] || fail "libcdfarchive-dev lacks the targets of a configuration"
# shellcheck disable=SC2046
expect_files "$dev" usr/include/cdfarchive.h "$lib/libcdfarchive.a" "$lib/libcdfarchive.so" \
  "$lib/pkgconfig/cdfarchive.pc" "$lib/cmake/CdfArchive/CdfArchiveConfig.cmake" \
  "$lib/cmake/CdfArchive/CdfArchiveConfigVersion.cmake" \
  "$lib/cmake/CdfArchive/CdfArchiveTargets.cmake" $config_files \
  $(doc libcdfarchive-dev)
# shellcheck disable=SC2046
expect_files "$runtime" "$lib/libcdfarchive.so.1" "$lib/libcdfarchive.so.$version" \
  $(doc libcdfarchive1)
# Both library packages install beside their kin of other architectures;
# the runtime package names every call in its symbols file.
for deb in "$runtime" "$dev"; do
  [ "$(dpkg-deb --field "$deb" Multi-Arch)" = same ] ||
    fail "$(basename "$deb") is not Multi-Arch: same"
done
dpkg-deb --ctrl-tarfile "$runtime" | tar -xO ./symbols >"$scratch/symbols"
grep -q '^libcdfarchive.so.1 libcdfarchive1 ' "$scratch/symbols" ||
  fail "libcdfarchive1 has no symbols file for libcdfarchive.so.1"
# The static library is stripped of its debugging sections, and the
# pkg-config file is written for /usr, as Debian's own are.
mkdir "$scratch/dev-files"
dpkg-deb --extract "$dev" "$scratch/dev-files"
if readelf -S "$scratch/dev-files/$lib/libcdfarchive.a" | grep -q '\.debug_info'; then
  fail "libcdfarchive.a still holds its debugging information"
fi
grep -qx 'prefix=/usr' "$scratch/dev-files/$lib/pkgconfig/cdfarchive.pc" ||
  fail "cdfarchive.pc: $(head -n 1 "$scratch/dev-files/$lib/pkgconfig/cdfarchive.pc")"
sizes="16 22 24 32 48 64 128 256"
if [ "$with_varnow" = 1 ]; then
  # shellcheck disable=SC2046
  expect_files "$varnow" usr/bin/varnow usr/share/man/man1/varnow.1.gz \
    usr/share/applications/varnow.desktop usr/share/mime/packages/varnow.xml \
    usr/share/metainfo/org.example.varnow.metainfo.xml \
    usr/share/icons/hicolor/scalable/apps/varnow.svg \
    $(for size in $sizes; do echo "usr/share/icons/hicolor/${size}x$size/apps/varnow.png"; done) \
    $(doc varnow)
fi

# Dependencies: the console tools need FUSE but not Qt, and the library of
# their own version, which varno links; varnow needs Qt and its display
# plug-ins, and nothing of the other packages.
depends_of() { dpkg-deb --field "$1" Depends; }
has_dependency() { # DEB PACKAGE: PACKAGE is one of DEB's dependencies
  depends_of "$1" | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -qx "$2"
}
for package in fuse3 libfuse3-3 libc6 libstdc++6; do
  has_dependency "$tools" $package || fail "cdfarchive-tools does not depend on $package: $(depends_of "$tools")"
done
case $(depends_of "$tools") in
  *qt*) fail "cdfarchive-tools depends on Qt: $(depends_of "$tools")" ;;
esac
for deb in "$tools" "$dev"; do
  case ", $(depends_of "$deb")," in
    *", libcdfarchive1 (= $debian_version),"*) ;;
    *) fail "$(basename "$deb") does not depend on libcdfarchive1 $debian_version: $(depends_of "$deb")" ;;
  esac
done
if [ "$with_varnow" = 1 ]; then
  for package in libqt6widgets6 qt6-qpa-plugins libc6; do
    has_dependency "$varnow" $package || fail "varnow does not depend on $package: $(depends_of "$varnow")"
  done
  case ", $(depends_of "$varnow")," in
    *cdfarchive*) fail "varnow depends on another of the packages: $(depends_of "$varnow")" ;;
  esac
fi

# The changelog of each package names its version.
for deb in $debs; do
  package=$(dpkg-deb --field "$deb" Package)
  [ "$(dpkg-deb --field "$deb" Version)" = "$debian_version" ] ||
    fail "$package has version $(dpkg-deb --field "$deb" Version)"
  first=$(dpkg-deb --fsys-tarfile "$deb" |
    tar -xO "./usr/share/doc/$package/changelog.Debian.gz" | gzip -dc | head -n 1)
  [ "$first" = "cdfarchive ($debian_version) unstable; urgency=medium" ] ||
    fail "the changelog of $package begins: $first"
done

# A fresh root whose package database is the machine's, so that dpkg checks
# every dependency, holding the one package of earlier versions.
root=$scratch/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$scratch/old/DEBIAN" \
  "$scratch/old/usr/bin" "$scratch/old/usr/include/cdf"
cp /var/lib/dpkg/status "$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
printf '%s\n' "Package: varno" "Version: 1.0.0-1" "Architecture: $arch" \
  "Maintainer: varno developers <varno@example.org>" \
  "Description: the single package of earlier versions" >"$scratch/old/DEBIAN/control"
echo old >"$scratch/old/usr/bin/varno"
echo old >"$scratch/old/usr/bin/varnow"
echo old >"$scratch/old/usr/include/cdf/cdf_archive.h"
dpkg-deb --root-owner-group --build "$scratch/old" "$scratch/varno-old.deb" >/dev/null
dpkg --root="$root" --install "$scratch/varno-old.deb" >"$scratch/dpkg.log" 2>&1 ||
  { cat "$scratch/dpkg.log"; fail "the stand-in for the old package does not install"; }
# shellcheck disable=SC2086 # the packages are words
if ! dpkg --root="$root" --install $debs >"$scratch/dpkg.log" 2>&1; then
  cat "$scratch/dpkg.log"
  fail "dpkg could not install the packages"
fi
for deb in $debs; do
  package=$(dpkg-deb --field "$deb" Package)
  state=$(dpkg-query --root="$root" -W -f '${Status} ${Version}' "$package")
  [ "$state" = "install ok installed $debian_version" ] || fail "$package: $state"
done
if [ "$(dpkg-query --root="$root" -W -f '${db:Status-Abbrev}' varno 2>/dev/null)" != "un " ]; then
  fail "the old package varno is still installed beside the new ones"
fi

LC_ALL=C.UTF-8 man -l "$root/usr/share/man/man1/varno.1.gz" 2>/dev/null |
  grep -qF "varno $version" || fail "the installed varno(1) does not render"
if [ "$with_varnow" = 1 ]; then
  for size in $sizes; do
    png=$root/usr/share/icons/hicolor/${size}x$size/apps/varnow.png
    file -b "$png" | grep -q "^PNG image data, $size x $size," ||
      fail "$png: $(file -b "$png")"
  done
fi

# The media type in the root. Debian's shared-mime-info and desktop-file-utils
# take a dpkg trigger on the folders where varnow puts its type and its
# desktop entry, and update their databases from it (a package of theirs
# needs no script of its own, and varnow has none); here they are run as
# those triggers run them, over the root, whose package file of
# shared-mime-info's own types is the machine's. Then xdg-mime, as a
# desktop without its own tools asks: a CDF archive (no magic bytes) is of
# our type, a netCDF file under the same extension (CDF and a version
# byte) keeps netCDF's, and varnow opens ours.
if [ "$with_varnow" = 1 ]; then
  for folder in /usr/share/mime/packages:shared-mime-info /usr/share/applications:desktop-file-utils; do
    grep -qx "${folder%%:*} ${folder#*:}/noawait" /var/lib/dpkg/triggers/File ||
      fail "no trigger of ${folder#*:} on ${folder%%:*}"
  done
  scripts=$(dpkg-deb --ctrl-tarfile "$varnow" | tar -t | grep -v -e '^\./$' -e 'control$' -e 'md5sums$' || true)
  [ -z "$scripts" ] || fail "varnow has maintainer scripts: $scripts"
  cp /usr/share/mime/packages/freedesktop.org.xml "$root/usr/share/mime/packages/"
  # (update-mime-database remarks that the root is not where it looks.)
  update-mime-database "$root/usr/share/mime" >"$scratch/mime.log" 2>&1 ||
    { cat "$scratch/mime.log"; fail "update-mime-database failed"; }
  update-desktop-database "$root/usr/share/applications"
  mkdir "$scratch/typed" "$scratch/home" "$scratch/config"
  cp "$samples/sample.cdf" "$scratch/typed/sample.cdf"
  printf 'CDF\001\000\000\000\000\000\000\000\012' >"$scratch/typed/classic.cdf"
  printf 'CDF\002\000\000\000\000\000\000\000\012' >"$scratch/typed/offsets.cdf"
  xdg() {
    env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_CURRENT_DESKTOP -u DESKTOP_SESSION \
      XDG_DATA_DIRS="$root/usr/share" XDG_DATA_HOME="$scratch/home" \
      XDG_CONFIG_HOME="$scratch/config" XDG_CONFIG_DIRS="$scratch/config" xdg-mime "$@"
  }
  for case in sample.cdf:application/x-cdf-archive classic.cdf:application/x-netcdf \
              offsets.cdf:application/x-netcdf; do
    got=$(xdg query filetype "$scratch/typed/${case%%:*}")
    [ "$got" = "${case#*:}" ] || fail "xdg-mime takes ${case%%:*} for $got"
  done
  got=$(xdg query default application/x-cdf-archive)
  [ "$got" = varnow.desktop ] || fail "xdg-mime opens CDF archives with: $got"
fi

# The installed varno, listing and extracting, and cdf listing in detail.
mkdir "$scratch/run"
# The programs find the library where the root put it.
run() {
  status=0
  (cd "$scratch/run" && LD_LIBRARY_PATH="$root/$lib" "$@") >"$scratch/stdout" || status=$?
}
readelf -d "$root/usr/bin/varno" | grep -q 'NEEDED.*\[libcdfarchive\.so\.1\]' ||
  fail "the installed varno does not link libcdfarchive.so.1"
run "$root/usr/bin/varno" "$samples/sample.cdf"
printf '\nNum Entrys: 4\nREADME.TXT\nHELLO.TXT\nBYTES.BIN\nEMPTY.DAT\n' \
  >"$scratch/expected"
[ "$status" -eq 0 ] || fail "varno listed with status $status"
cmp "$scratch/stdout" "$scratch/expected" || fail "listing differs"

readelf -d "$root/usr/bin/varno" | grep -q 'NEEDED.*\[libcdfarchive\.so\.1\]' ||
  fail "the installed varno does not link libcdfarchive.so.1"
run "$root/usr/bin/varno" "$samples/sample.cdf" hello.txt
printf '\nNum Entrys: 4\nFile: HELLO.TXT, offset: 12C, size: 3C\n' \
  >"$scratch/expected"
[ "$status" -eq 0 ] || fail "varno extracted with status $status"
cmp "$scratch/stdout" "$scratch/expected" || fail "extraction output differs"
cmp "$scratch/run/HELLO.TXT" "$samples/src/HELLO.TXT"

run "$root/usr/bin/cdf" list -l "$samples/sample.cdf"
printf '%s\n' 'index  offset          size  name' \
  '    0  00000090         156  README.TXT' \
  '    1  0000012C          60  HELLO.TXT' \
  '    2  00000168         256  BYTES.BIN' \
  '    3  00000268           0  EMPTY.DAT' \
  '4 entries, 472 bytes' >"$scratch/expected"
[ "$status" -eq 0 ] || fail "cdf listed with status $status"
cmp "$scratch/stdout" "$scratch/expected" || fail "cdf listing differs"

if [ -n "$python" ]; then
  sh "$(dirname "$0")/../../python/tests/deb_check.sh" "$pymodule" "$root" "$lib" "$python" \
    "$samples" "$debian_version" "$scratch"
fi

# The consumer against the installed development package: with CMake, which
# must take the package from the root, and with pkg-config.
"$cmake" -S "$consumer" -B "$scratch/consumer" -G "$generator" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$root/usr" \
  -DCDF_VERSION="$version" >"$scratch/consumer.log" 2>&1 ||
  { cat "$scratch/consumer.log"; fail "the consumer does not configure"; }
grep -qx "CdfArchive_DIR:PATH=$root/$lib/cmake/CdfArchive" "$scratch/consumer/CMakeCache.txt" ||
  fail "the consumer took $(grep '^CdfArchive_DIR' "$scratch/consumer/CMakeCache.txt")"
"$cmake" --build "$scratch/consumer" >"$scratch/consumer.log" 2>&1 ||
  { cat "$scratch/consumer.log"; fail "the consumer does not build"; }
check_links "$scratch/consumer/consumer" 1
check_links "$scratch/consumer/consumer_static" 0
check_consumer "$scratch/consumer/consumer" "$samples" "$scratch/cmake-run"
check_consumer "$scratch/consumer/consumer_static" "$samples" "$scratch/cmake-static-run"
check_plugin "$scratch/consumer/plugin_user" "$samples"
# Installed in /usr, the library needs no -I and no -L of the system's own
# folders, which would shadow a user's -L. (The root's copy is built with
# the prefix of the root's /usr; a sanitizer build also asks its users for
# the sanitizers' run-time.)
pc_flags=$(PKG_CONFIG_LIBDIR="$root/$lib/pkgconfig" pkg-config --cflags --libs cdfarchive |
  sed "s/ *-fsanitize=[^ ]*//g; s/ *$//")
[ "$pc_flags" = "-lcdfarchive" ] || fail "pkg-config gives: $pc_flags"
CDF_PC_ARGS="--define-variable=prefix=$root/usr" \
  build_with_pkg_config "$root/$lib/pkgconfig" "$cc" "$consumer" "$scratch/consumer-pc"
LD_LIBRARY_PATH="$root/$lib" check_consumer "$scratch/consumer-pc" "$samples" \
  "$scratch/pkg-config-run"
check_consumer "$scratch/consumer-pc-static" "$samples" "$scratch/pkg-config-static-run"

# lintian: no error in any package.
for deb in $debs; do
  status=0
  lintian --fail-on none --tag-display-limit 0 "$deb" >"$scratch/lintian.log" 2>&1 ||
    status=$?
  errors=$(grep '^E: ' "$scratch/lintian.log" || true)
  if [ "$status" -ne 0 ] || [ -n "$errors" ]; then
    cat "$scratch/lintian.log"
    fail "lintian (status $status) on $(basename "$deb")"
  fi
done
