#!/bin/sh
# varnow_e2e.sh VARNOW ARCHIVE: runs the built varnow on an X server of its
# own (Xvfb) as a user would: types the archive's path into the file-open
# dialog, presses Alt+A (Extract All) in the Extract dialog, checks the
# files beside the archive, presses Escape (Close), cancels the chooser that
# comes back with Escape, and expects exit code 0.
set -eu
varnow=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
archive=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")

work=$(mktemp -d)
xvfb_pid=""
varnow_pid=""
cleanup() {
    [ -n "$varnow_pid" ] && kill "$varnow_pid" 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

fail() {
    echo "FAIL: $*" >&2
    [ -f "$work/varnow.log" ] && sed 's/^/varnow: /' "$work/varnow.log" >&2
    exit 1
}

# Xvfb picks a free display and writes its number to fd 3.
mkdir "$work/archive"
cp "$archive" "$work/archive/sample.cdf"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" \
    2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    sleep 0.1
done
[ -s "$work/display" ] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
DISPLAY=:$(cat "$work/display")
export DISPLAY

# Waits for a visible window whose title is exactly $1; prints its id.
window() {
    timeout 20 xdotool search --sync --onlyvisible --name "^$1\$" | head -n 1
}

# Gives window $1 the keyboard (there is no window manager to do it).
focus() {
    timeout 10 xdotool windowfocus --sync "$1"
    sleep 0.3
}

cd "$work"
unset QT_QPA_PLATFORM
"$varnow" >"$work/varnow.log" 2>&1 &
varnow_pid=$!

chooser=$(window "OPEN CDF File") || fail "no file-open dialog"
focus "$chooser"
xdotool type --delay 30 "$work/archive/sample.cdf"
# Enter takes the name; a first Enter may only close the name completion.
dialog=""
for _ in 1 2 3; do
    xdotool key Return
    dialog=$(timeout 3 xdotool search --sync --onlyvisible --name '^EXTRACT$' | head -n 1) && break
done
[ -n "$dialog" ] || fail "no Extract dialog after choosing the archive"

focus "$dialog"
xdotool key alt+a
expected="BYTES.BIN EMPTY.DAT HELLO.TXT README.TXT sample.cdf"
for _ in $(seq 100); do
    [ "$(ls "$work/archive" | tr '\n' ' ')" = "$expected " ] && break
    sleep 0.1
done
[ "$(ls "$work/archive" | tr '\n' ' ')" = "$expected " ] ||
    fail "files beside the archive: $(ls "$work/archive" | tr '\n' ' ')"
src=$(dirname "$archive")/src
for name in BYTES.BIN EMPTY.DAT HELLO.TXT README.TXT; do
    cmp "$src/$name" "$work/archive/$name" || fail "$name differs from $src/$name"
done
# Nothing lands in the folder the program was started in.
[ "$(ls "$work" | grep -v -e '^archive$' -e '^display$' -e '\.log$' || true)" = "" ] ||
    fail "files in the start folder: $(ls "$work")"

xdotool key Escape
chooser=$(window "OPEN CDF File") || fail "the chooser did not come back after Close"
focus "$chooser"
xdotool key Escape

status=""
for _ in $(seq 100); do
    if ! kill -0 "$varnow_pid" 2>/dev/null; then
        wait "$varnow_pid" && status=0 || status=$?
        break
    fi
    sleep 0.1
done
varnow_pid=""
[ -n "$status" ] || fail "varnow did not end after the chooser was cancelled"
[ "$status" -eq 0 ] || fail "exit code $status"
echo "varnow end to end: passed"
