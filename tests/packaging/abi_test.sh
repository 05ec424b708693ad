#!/bin/sh
# abi_test.sh LIBRARY SYMBOLS_FILE SCRATCH [GONE]
# The ABI of the shared library against its Debian symbols file, as
# dpkg-gensymbols checks it when the package is built, at its strictest
# level: every symbol of the file must still be exported, and every
# exported symbol must be in the file (a new call is added to it with the
# version that brings it). With GONE, a symbol that the library lacks is
# added to a copy of the file first, as if a call had disappeared from the
# library: the check must then fail.
set -eu
library=$1 symbols=$2 scratch=$3 gone=${4:-}
rm -rf "$scratch"
mkdir -p "$scratch/debian"
cp "$library" "$scratch/"
if [ -n "$gone" ]; then
  { head -n 2 "$symbols"; echo " $gone 1.0.0"; tail -n +3 "$symbols"; } >"$scratch/expected"
else
  cp "$symbols" "$scratch/expected"
fi
status=0
(cd "$scratch" && dpkg-gensymbols -c4 -plibcdfarchive1 -v1.0.0-1 -e"$(basename "$library")" \
  -I"$scratch/expected" -O"$scratch/found") >"$scratch/log" 2>&1 || status=$?
if [ -z "$gone" ] && [ "$status" -ne 0 ]; then
  cat "$scratch/log"
  echo "the library's symbols differ from $symbols"
  exit 1
fi
if [ -n "$gone" ]; then
  if [ "$status" -eq 0 ] || ! grep -q "^- $gone " "$scratch/log"; then
    cat "$scratch/log"
    echo "the check did not see $gone disappear"
    exit 1
  fi
fi
