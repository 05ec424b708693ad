#!/bin/sh
# desktop_entry_test.sh DESKTOP ICON MIME METAINFO: the desktop entry is
# valid, starts varnow with the file it is given (%f) and opens the media
# type of CDF archives, which the shared-mime-info package file MIME
# defines with its glob, comment and icon; it names the icon shipped beside
# it, which is well-formed SVG; and the AppStream metadata METAINFO
# validates without a single remark, launches the entry and provides the
# type.
set -eu
desktop=$1 icon=$2 mime=$3 metainfo=$4
type=application/x-cdf-archive
fail() {
  echo "$*"
  exit 1
}
desktop-file-validate "$desktop"
exec_line=$(grep '^Exec=' "$desktop")
[ "$exec_line" = "Exec=varnow %f" ] ||
  fail "varnow takes one archive, yet the entry has: $exec_line"
mime_line=$(grep '^MimeType=' "$desktop")
[ "$mime_line" = "MimeType=$type;" ] || fail "the entry has: $mime_line"
icon_name=$(sed -n 's/^Icon=//p' "$desktop")
[ "$icon_name.svg" = "$(basename "$icon")" ] ||
  fail "the entry names icon \"$icon_name\", the package ships $(basename "$icon")"
xmllint --noout "$icon"

# The package file: well-formed, and the type's glob, comment and icon.
xmllint --noout "$mime"
in_mime() {
  xmllint --xpath "$1" "$mime" 2>/dev/null || true
}
t="//*[local-name()='mime-type'][@type='$type']"
[ "$(in_mime "string($t/*[local-name()='glob']/@pattern)")" = "*.cdf" ] ||
  fail "no glob *.cdf for $type in $mime"
[ "$(in_mime "string($t/*[local-name()='comment'])")" = "CDF archive" ] ||
  fail "no comment for $type in $mime"
[ "$(in_mime "string($t/*[local-name()='icon']/@name)")" = "$icon_name" ] ||
  fail "$type does not show the icon $icon_name"

# appstreamcli prints a line for every remark, down to the pedantic ones.
remarks=$(appstreamcli validate --no-net --pedantic --no-color "$metainfo" 2>&1) ||
  fail "appstreamcli validate: $remarks"
case $remarks in
  *"Validation was successful"*) ;;
  *) fail "appstreamcli validate: $remarks" ;;
esac
if printf '%s\n' "$remarks" | grep -q '^[EWIP]: '; then
  fail "appstreamcli validate: $remarks"
fi
[ "$(xmllint --xpath 'string(//launchable[@type="desktop-id"])' "$metainfo")" = \
  "$(basename "$desktop")" ] || fail "the metadata launches another entry"
[ "$(xmllint --xpath 'string(//provides/mediatype)' "$metainfo")" = "$type" ] ||
  fail "the metadata provides no $type"
