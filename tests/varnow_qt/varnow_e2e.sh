#!/bin/sh
# varnow_e2e.sh VARNOW ARCHIVE CDFPACK: runs the built varnow on an X server
# of its own (Xvfb) with a window manager (openbox), as a user would:
#  1. types the path of the archive, in a folder whose path has over 300
#     characters, into the file-open dialog; in the Extract dialog Tab to
#     the list, Down and Alt+X extract one entry, Alt+A (Extract All) the
#     rest, and the files beside the archive are checked; both windows
#     carry the program's icon;
#  2. Alt+A again with one entry's name taken by a folder: the error box
#     comes up centred over the dialog; a click on the dialog behind it,
#     then Return, dismisses it;
#  3. Escape (Close); in the chooser that comes back, an archive with one
#     large entry (made with CDFPACK): Extract All clicked, clicked again and
#     Alt+E (Exit) pressed while it runs; the extraction runs once and the
#     program stays;
#  4. Escape, Escape: the program ends with exit code 0;
#  5. varnow ARCHIVE: the Extract dialog first, centred; Close, then in the
#     chooser Alt+E, Alt+X, Alt+Q type nothing, the bare name opens the
#     archive again (the chooser is in its folder); Exit.
set -eu
varnow=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
archive=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
cdfpack=$(cd "$(dirname "$3")" && pwd)/$(basename "$3")

work=$(mktemp -d)
xvfb_pid=""
wm_pid=""
varnow_pid=""
cleanup() {
    [ -n "$varnow_pid" ] && kill "$varnow_pid" 2>/dev/null || true
    [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null || true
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
deep=$work/archive
while [ ${#deep} -lt 300 ]; do
    deep=$deep/$(printf '%040d' 0 | tr 0 d)
done
mkdir -p "$deep"
cp "$archive" "$deep/sample.cdf"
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
HOME=$work openbox >"$work/openbox.log" 2>&1 &
wm_pid=$!
sleep 0.5

# Waits for a visible window whose title is exactly $1; prints its id.
window() {
    timeout 20 xdotool search --sync --onlyvisible --name "^$1\$" | head -n 1
}

# Makes window $1 the active one, through the window manager.
focus() {
    timeout 10 xdotool windowactivate --sync "$1" 2>/dev/null ||
        timeout 10 xdotool windowfocus --sync "$1"
    sleep 0.3
}

# Clicks window $1 at $2/$3 of its width and $4/$5 of its height.
# choose PATH: types PATH into the chooser and sets $dialog to the Extract
# dialog that comes up. Enter takes the name; a first Enter may only close
# the name completion.
choose() {
    focus "$chooser"
    xdotool type --delay 5 "$1"
    dialog=""
    for _ in 1 2 3; do
        xdotool key Return
        dialog=$(timeout 3 xdotool search --sync --onlyvisible --name '^EXTRACT$' | head -n 1) &&
            return 0
    done
    return 1
}

click_at() {
    eval "$(xdotool getwindowgeometry --shell "$1")"
    xdotool mousemove --window "$1" $((WIDTH * $2 / $3)) $((HEIGHT * $4 / $5)) click 1
}

visible() {
    xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1
}

cd "$work"
unset QT_QPA_PLATFORM
"$varnow" >"$work/varnow.log" 2>&1 &
varnow_pid=$!

chooser=$(window "OPEN CDF File") || fail "no file-open dialog"
# The windows carry the program's icon, at its sizes from 16 pixels up.
has_icon() {
    xprop -id "$1" _NET_WM_ICON | grep -q 'Icon (16 x 16)'
}
has_icon "$chooser" || fail "the chooser has no icon of 16 pixels"
choose "$deep/sample.cdf" || fail "no Extract dialog after choosing the archive"
has_icon "$dialog" || fail "the Extract dialog has no icon of 16 pixels"

focus "$dialog"
# By keyboard alone: Tab past the four buttons to the list, an arrow
# selects (the second name: the first was current, not selected), Alt+X
# extracts that entry alone.
xdotool key --delay 50 Tab Tab Tab Tab Down alt+x
for _ in $(seq 100); do
    [ "$(ls "$deep" | tr '\n' ' ')" = "EMPTY.DAT sample.cdf " ] && break
    sleep 0.1
done
[ "$(ls "$deep" | tr '\n' ' ')" = "EMPTY.DAT sample.cdf " ] ||
    fail "files after Tab, Down, Alt+X: $(ls "$deep" | tr '\n' ' ')"
xdotool key alt+a
expected="BYTES.BIN EMPTY.DAT HELLO.TXT README.TXT sample.cdf"
for _ in $(seq 100); do
    [ "$(ls "$deep" | tr '\n' ' ')" = "$expected " ] && break
    sleep 0.1
done
[ "$(ls "$deep" | tr '\n' ' ')" = "$expected " ] ||
    fail "files beside the archive: $(ls "$deep" | tr '\n' ' ')"
src=$(dirname "$archive")/src
for name in BYTES.BIN EMPTY.DAT HELLO.TXT README.TXT; do
    cmp "$src/$name" "$deep/$name" || fail "$name differs from $src/$name"
done
# Nothing lands in the folder the program was started in.
[ "$(ls "$work" | grep -v -e '^archive$' -e '^display$' -e '\.log$' || true)" = "" ] ||
    fail "files in the start folder: $(ls "$work")"

# 2. The error box keeps the keyboard when the dialog behind it is clicked.
rm "$deep/HELLO.TXT"
mkdir "$deep/HELLO.TXT"
xdotool key alt+a
box=$(window "Error") || fail "no error box for an entry that cannot be written"
# The box stands centred over the dialog it belongs to.
sleep 0.3
eval "$(xdotool getwindowgeometry --shell "$dialog")"
dialog_x=$((X + WIDTH / 2)) dialog_y=$((Y + HEIGHT / 2))
eval "$(xdotool getwindowgeometry --shell "$box")"
box_x=$((X + WIDTH / 2)) box_y=$((Y + HEIGHT / 2))
off_x=$((box_x - dialog_x)) off_y=$((box_y - dialog_y))
[ "${off_x#-}" -le 4 ] && [ "${off_y#-}" -le 4 ] ||
    fail "the error box's centre is at $box_x,$box_y, the dialog's at $dialog_x,$dialog_y: $(xwininfo -id "$box" | grep -e Absolute -e Relative -e Width -e Height | tr -s " " | tr "\n" " ") dialog: $(xwininfo -id "$dialog" | grep -e Absolute -e Relative -e Width -e Height | tr -s " " | tr "\n" " ")"
click_at "$dialog" 48 162 68 130
sleep 0.5
xdotool key Return
for _ in $(seq 50); do
    visible Error || break
    sleep 0.1
done
! visible Error || fail "Return after a click on the dialog did not reach the error box"
visible EXTRACT || fail "the Extract dialog went away with the box"

# 3. Input given during a long Extract All is dropped.
xdotool key Escape
chooser=$(window "OPEN CDF File") || fail "the chooser did not come back after Close"
# 20,000 small entries before the large one, so that the extraction lasts
# long enough for the input below to arrive while it runs, however fast the
# machine copies one large entry.
mkdir "$work/big" "$work/big/small"
(cd "$work/big/small" && seq -f 'S%05g' 20000 | xargs touch)
truncate -s 256M "$work/big/LARGE.BIN"
(cd "$work/big/small" && "$cdfpack" "$work/big/large.cdf" S* "$work/big/LARGE.BIN")
rm -r "$work/big/LARGE.BIN" "$work/big/small"
choose "$work/big/large.cdf" || fail "no Extract dialog for the large archive"
focus "$dialog"
eval "$(xdotool getwindowgeometry --shell "$dialog")"
xdotool mousemove --window "$dialog" $((WIDTH * 127 / 162)) $((HEIGHT * 52 / 130)) \
    click 1 click 1 key alt+e
for _ in $(seq 200); do
    [ "$(stat -c %s "$work/big/LARGE.BIN" 2>/dev/null || echo 0)" = 268435456 ] && break
    sleep 0.1
done
sleep 0.5
first=$(stat -c '%i %y' "$work/big/LARGE.BIN") || fail "Extract All wrote nothing"
sleep 2
[ "$(stat -c '%i %y' "$work/big/LARGE.BIN")" = "$first" ] ||
    fail "the click given during Extract All extracted again"
kill -0 "$varnow_pid" 2>/dev/null || fail "Alt+E given during Extract All ended the program"
visible EXTRACT || fail "the Extract dialog went away during Extract All"

# 4. Close, cancel.
focus "$dialog"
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

# 5. The archive on the command line, as a file manager gives it: the
#    Extract dialog comes first, centred on the screen, with no maximise
#    among its actions; Escape brings the chooser in the archive's folder,
#    where Alt+E, Alt+X and Alt+Q type nothing into the name box and the
#    archive's bare name opens it again; Alt+E (Exit) ends the program.
cd "$work"
"$varnow" "$deep/sample.cdf" >"$work/varnow.log" 2>&1 &
varnow_pid=$!
dialog=$(window EXTRACT) || fail "no Extract dialog for the archive on the command line"
! visible "OPEN CDF File" || fail "the chooser shows beside the Extract dialog"
sleep 0.3
# (xwininfo's absolute place: xdotool's counts the frame twice.)
info=$(xwininfo -id "$dialog")
abs_x=$(echo "$info" | sed -n 's/.*Absolute upper-left X: *//p')
abs_y=$(echo "$info" | sed -n 's/.*Absolute upper-left Y: *//p')
width=$(echo "$info" | sed -n 's/.*Width: *//p')
height=$(echo "$info" | sed -n 's/.*Height: *//p')
off_x=$((abs_x + width / 2 - 512)) off_y=$((abs_y + height / 2 - 384))
# (The window manager puts the frame, not the window, where the dialog
# asked: the window is lower by the title bar.)
[ "${off_x#-}" -le 4 ] && [ "${off_y#-}" -le 20 ] ||
    fail "the dialog's centre is $off_x,$off_y off the screen's"
case $(xprop -id "$dialog" _NET_WM_ALLOWED_ACTIONS) in
    *MAXIMIZE*|*RESIZE*) fail "the dialog may be maximised: $(xprop -id "$dialog" _NET_WM_ALLOWED_ACTIONS)" ;;
esac
focus "$dialog"
xdotool key Escape
chooser=$(window "OPEN CDF File") || fail "the chooser did not come after Close"
focus "$chooser"
xdotool key alt+e alt+x alt+q
xdotool type --delay 5 sample.cdf
dialog=""
for _ in 1 2 3; do
    xdotool key Return
    dialog=$(timeout 3 xdotool search --sync --onlyvisible --name '^EXTRACT$' | head -n 1) && break
done
[ -n "$dialog" ] || fail "the bare name typed after Alt+E, Alt+X, Alt+Q opened nothing"
focus "$dialog"
xdotool key alt+e
status=""
for _ in $(seq 100); do
    if ! kill -0 "$varnow_pid" 2>/dev/null; then
        wait "$varnow_pid" && status=0 || status=$?
        break
    fi
    sleep 0.1
done
varnow_pid=""
[ "$status" = 0 ] || fail "after Exit: exit code ${status:-none, still running}"
echo "varnow end to end: passed"
