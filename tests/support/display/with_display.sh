#!/usr/bin/env bash
# Runs a command on a private Xvfb whose display number the server picks itself
# (-displayfd), optionally with openbox as window manager, then stops both.
# Usage: with_display.sh [--wm] [--size WxH] [--dpi N] -- command [args...]
# A test listing (--gtest_list_tests) runs without a display.
set -uo pipefail
wm=0; size=1920x1080; dpi=96
while [ $# -gt 0 ]; do
  case "$1" in
    --wm) wm=1; shift ;;
    --size) size=$2; shift 2 ;;
    --dpi) dpi=$2; shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
for a in "$@"; do
  if [ "$a" = "--gtest_list_tests" ]; then exec "$@"; fi
done

here=$(cd "$(dirname "$0")" && pwd)
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$here/lsan_display.supp:print_suppressions=0"
dir=$(mktemp -d)
cleanup() {
  [ -n "${wm_pid:-}" ] && kill "$wm_pid" 2>/dev/null
  [ -n "${x_pid:-}" ] && kill "$x_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 "${size}x24" -dpi "$dpi" -nolisten tcp -noreset +extension GLX +extension RANDR \
  3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
x_pid=$!
for _ in $(seq 1 200); do
  if grep -q '^[0-9]' "$dir/display" 2>/dev/null && [ "$(tail -c1 "$dir/display" | od -An -c | tr -d ' ')" = '\n' ]; then
    break
  fi
  if ! kill -0 "$x_pid" 2>/dev/null; then echo "Xvfb did not start:"; cat "$dir/xvfb.log"; exit 1; fi
  sleep 0.05
done
export DISPLAY=":$(head -n1 "$dir/display")"
unset WAYLAND_DISPLAY
export QT_QPA_PLATFORM=xcb

if [ "$wm" = 1 ]; then
  openbox --sm-disable >"$dir/openbox.log" 2>&1 &
  wm_pid=$!
  for _ in $(seq 1 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    sleep 0.05
  done
fi

"$@"
rc=$?
exit $rc
