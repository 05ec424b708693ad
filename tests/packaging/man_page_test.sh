#!/bin/sh
# man_page_test.sh PAGE FOOTER: man renders PAGE without a single warning,
# and the rendered page carries FOOTER (the program's name and version).
set -eu
page=$1 footer=$2
export LC_ALL=C.UTF-8 MANWIDTH=80
warnings=$(man -l --warnings=w "$page" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
  printf '%s\n' "$warnings"
  exit 1
fi
if ! man -l "$page" 2>/dev/null | grep -qF "$footer"; then
  echo "$page does not show \"$footer\""
  exit 1
fi
