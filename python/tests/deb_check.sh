#!/bin/sh
# deb_check.sh DEB ROOT LIB PYTHON SAMPLES DEBIAN_VERSION SCRATCH: the
# package python3-cdfarchive as tests/packaging/deb_test.sh made it and
# installed it into the fresh root ROOT (libraries in ROOT/LIB): its files and
# dependencies, and the installed module, run by the system's PYTHON from the
# root with the root's libcdfarchive.so.1, listing and reading the sample, and
# making and changing an archive.
set -eu
deb=$1 root=$2 lib=$3 python=$4 samples=$5 debian_version=$6 scratch=$7
fail() {
  echo "python3-cdfarchive: $*"
  exit 1
}
suffix=$("$python" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')
package=usr/lib/python3/dist-packages/cdfarchive
files=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./||' | sort)
expected=$(printf '%s\n' "$package/__init__.py" "$package/__init__.pyi" "$package/_errors.py" \
  "$package/py.typed" "$package/_cdfarchive$suffix" \
  usr/share/doc/python3-cdfarchive/changelog.Debian.gz \
  usr/share/doc/python3-cdfarchive/copyright | sort)
[ "$files" = "$expected" ] || fail "holds $files"
depends=$(dpkg-deb --field "$deb" Depends)
case ", $depends," in
  *", libcdfarchive1 (= $debian_version),"*) ;;
  *) fail "does not depend on libcdfarchive1 $debian_version: $depends" ;;
esac
echo "$depends" | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -qx python3 ||
  fail "does not depend on python3: $depends"
[ "$(dpkg-deb --field "$deb" Section)" = python ] || fail "section $(dpkg-deb --field "$deb" Section)"

# The installed module, from the root alone: no build tree on its paths.
mkdir -p "$scratch/python-run"
cd "$scratch/python-run"
PYTHONPATH="$root/usr/lib/python3/dist-packages" LD_LIBRARY_PATH="$root/$lib" \
  PYTHONDONTWRITEBYTECODE=1 "$python" -I -c '
import sys
sys.path.insert(0, sys.argv[2])
import cdfarchive
assert cdfarchive.__file__.startswith(sys.argv[1]), cdfarchive.__file__
with open("/proc/self/maps") as maps:
    loaded = [line.split()[-1] for line in maps if "libcdfarchive.so" in line]
assert loaded and all(path.startswith(sys.argv[1]) for path in loaded), loaded
with cdfarchive.open(sys.argv[3] + "/sample.cdf") as archive:
    for entry in archive:
        print(entry.index, entry.name, entry.offset, entry.size)
    assert archive.read("hello.txt") == open(sys.argv[3] + "/src/HELLO.TXT", "rb").read()
    print(archive.extract_all(".")[1].outcome)
cdfarchive.add("made.cdf", [("A.TXT", b"a"), ("C.TXT", b"c")])
cdfarchive.rename("made.cdf", "a.txt", "B.TXT")
cdfarchive.remove("made.cdf", "C.TXT")
with cdfarchive.open("made.cdf") as made:
    print(made.names(), made.read("b.txt"))
' "$root" "$root/usr/lib/python3/dist-packages" "$samples" >"$scratch/python.out" ||
  fail "the installed module does not work"
printf '%s\n' "0 README.TXT 144 156" "1 HELLO.TXT 300 60" "2 BYTES.BIN 360 256" \
  "3 EMPTY.DAT 616 0" extracted "['B.TXT'] b'a'" >"$scratch/python.expected"
cmp "$scratch/python.out" "$scratch/python.expected" || fail "the installed module listed: $(cat "$scratch/python.out")"
cmp "$scratch/python-run/BYTES.BIN" "$samples/src/BYTES.BIN"
