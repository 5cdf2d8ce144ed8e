#!/usr/bin/env bash
# Runs a command on a private Xvfb whose display number the server picks itself
# (-displayfd), optionally with openbox as window manager, then stops both.
# Usage: with_display.sh [--wm] [--size WxH] [--dpi N] [--monitors N] -- command [args...]
# --dpi N sets the server's DPI and the Xft.dpi resource toolkits take their
# logical DPI from. --monitors N splits the screen into N RandR monitors of equal width, side by
# side from the left (named M1, M2, ...), before the window manager starts.
# A test listing (--gtest_list_tests) runs without a display. The server takes
# only clients holding its cookie, and dies with this script even when the
# script is killed outright, so parallel runs never meet or leave servers behind.
set -uo pipefail
wm=0; size=1920x1080; dpi=96; monitors=1
while [ $# -gt 0 ]; do
  case "$1" in
    --wm) wm=1; shift ;;
    --size) size=$2; shift 2 ;;
    --dpi) dpi=$2; shift 2 ;;
    --monitors) monitors=$2; shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
for a in "$@"; do
  if [ "$a" = "--gtest_list_tests" ]; then exec "$@"; fi
done

here=$(cd "$(dirname "$0")" && pwd)
# Leaks inside the uninstrumented display stack are not ours to report.
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$here/lsan_display.supp:print_suppressions=0"
dir=$(mktemp -d)
x_pid=; wm_pid=; test_pid=
cleanup() {
  [ -n "$test_pid" ] && kill "$test_pid" 2>/dev/null
  [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null
  [ -n "$x_pid" ] && kill "$x_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
trap 'exit 129' HUP

# Server and window manager get the parent-death signal (setpriv --pdeathsig):
# they end with this script, whatever ends it.
# A fresh cookie: the server reads it at start, clients find it through XAUTHORITY.
export XAUTHORITY="$dir/Xauthority"
cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
: >"$XAUTHORITY"
xauth -q -f "$XAUTHORITY" add :0 . "$cookie" || exit 1

mkfifo "$dir/display"
setpriv --pdeathsig KILL -- Xvfb -displayfd 3 -auth "$XAUTHORITY" -screen 0 "${size}x24" -dpi "$dpi" -nolisten tcp -noreset \
  +extension GLX +extension RANDR 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
x_pid=$!
# The server writes its display number and a line feed once it accepts clients;
# end of file without a number means it did not start.
number=
read -r -t 60 number <"$dir/display"
case "$number" in
  ''|*[!0-9]*) echo "Xvfb did not start:"; cat "$dir/xvfb.log"; exit 1 ;;
esac
export DISPLAY=":$number"
xauth -q -f "$XAUTHORITY" add "$DISPLAY" . "$cookie" || exit 1
unset WAYLAND_DISPLAY
export QT_QPA_PLATFORM=xcb
# The private display has no session bus; keep away from the user's.
export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/no-session-bus"

if [ "$dpi" != 96 ]; then
  echo "Xft.dpi: $dpi" | xrdb -nocpp -merge || { echo "xrdb failed"; exit 1; }
fi

if [ "$monitors" -gt 1 ]; then
  # The first monitor takes over the server's one output; the others have none.
  width=${size%x*}; height=${size#*x}; part=$((width / monitors))
  for i in $(seq 0 $((monitors - 1))); do
    geometry="${part}/$((part * 254 / (dpi * 10)))x${height}/$((height * 254 / (dpi * 10)))+$((i * part))+0"
    output=none; [ "$i" = 0 ] && output=screen
    xrandr --setmonitor "M$((i + 1))" "$geometry" "$output" >/dev/null || { echo "xrandr --setmonitor failed"; exit 1; }
  done
fi

if [ "$wm" = 1 ]; then
  setpriv --pdeathsig KILL -- openbox --sm-disable >"$dir/openbox.log" 2>&1 &
  wm_pid=$!
  for _ in $(seq 1 200); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    sleep 0.02
  done
fi

# In the background so a TERM or INT reaches the traps at once; ends with this
# script too.
setpriv --pdeathsig TERM -- "$@" &
test_pid=$!
wait "$test_pid"
rc=$?
test_pid=
exit $rc
