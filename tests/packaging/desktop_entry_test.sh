#!/bin/sh
# desktop_entry_test.sh DESKTOP ICON: the desktop entry is valid, starts
# varnow without a file argument, and names the icon shipped beside it,
# which is well-formed SVG.
set -eu
desktop=$1 icon=$2
desktop-file-validate "$desktop"
exec_line=$(grep '^Exec=' "$desktop")
if [ "$exec_line" != "Exec=varnow" ]; then
  echo "varnow takes no arguments, yet the entry has: $exec_line"
  exit 1
fi
icon_name=$(sed -n 's/^Icon=//p' "$desktop")
if [ "$icon_name.svg" != "$(basename "$icon")" ]; then
  echo "the entry names icon \"$icon_name\", the package ships $(basename "$icon")"
  exit 1
fi
xmllint --noout "$icon"
