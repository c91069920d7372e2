#!/usr/bin/env bash
# The real sign-in window under a private Xvfb: it shows with the exact title and size, a screenshot
# goes to OUTPUT_DIR, then the window is closed one way and the program must end with status 2 having
# printed nothing. The network is closed here, so the page never loads; nothing below depends on it.
#   MODE close-request  the close button's WM_DELETE_WINDOW message (GTK's delete-event)
#   MODE destroy        another client destroys the window (xdotool windowclose)
#   MODE display-lost   the X server goes away
# Usage: gui_smoke.sh LOGIN_BINARY CLOSE_REQUEST_BINARY OUTPUT_DIR MODE   (run it under `timeout 60`)
set -euo pipefail

login=$1 close_request=$2 out=$3 mode=$4
title='Sign in to Google Messages — Brindlex'
mkdir -p "$out"
rm -rf "${out:?}"/*

xvfb_pid='' login_pid=''
cleanup() {
  [ -n "$login_pid" ] && kill "$login_pid" 2>/dev/null || true
  # Waited for, so that its display's socket is gone before the next test's Xvfb picks a number.
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  return 0
}
trap cleanup EXIT
trap 'exit 1' TERM INT
fail() { echo "FAIL ($mode): $*" >&2; exit 1; }

# -displayfd lets the server pick a free display number and tells us once it accepts clients.
# -noreset: by default the server resets when its last client leaves, and the xdpyinfo check below is
# such a client. The program's first connection then races that reset and, on a loaded machine, fails
# ("cannot open a display": 3 starts in 40 with both cores busy; none in 60 with -noreset).
exec {display_fd}<> <(:)
Xvfb -displayfd "$display_fd" -screen 0 1280x900x24 -nolisten tcp -noreset 2>"$out/xvfb.log" &
xvfb_pid=$!
read -r -t 20 -u "$display_fd" display_number || fail "Xvfb did not start"
export DISPLAY=":$display_number"
echo "display $DISPLAY"
# The server said it accepts clients; check that one can connect before the program tries, so a
# display that does not answer fails here, with what the socket folder holds, not as the program's fault.
answered=0
for _ in $(seq 100); do
  if xdpyinfo >/dev/null 2>&1; then answered=1; break; fi
  sleep 0.1
done
[ "$answered" -eq 1 ] || fail "Xvfb reported $DISPLAY but it does not answer; /tmp/.X11-unix: $(ls -la /tmp/.X11-unix 2>&1 | tr '\n' ' ')"

# Caches and settings go to the test's folder, not the user's home (Mesa's shader cache, dconf).
export XDG_CACHE_HOME="$out/xdg/cache" XDG_CONFIG_HOME="$out/xdg/config" XDG_DATA_HOME="$out/xdg/data"
mkdir -p "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME"
export GSETTINGS_BACKEND=memory
# Its own time limit, so a program that hangs after its window is gone fails here with status 124.
timeout 40 "$login" >"$out/stdout.txt" 2>"$out/stderr.txt" &
login_pid=$!

# Search until the window exists and is mapped, or the deadline passes. Each search is a fresh
# xdotool: one aborts with an X BadWindow error when a window it is looking at (WebKit opens
# short-lived ones) disappears mid-search, which `xdotool search --sync` does not survive.
window='' deadline=$((SECONDS + 30))
while :; do
  window=$(xdotool search --onlyvisible --name '^Sign in to Google Messages' 2>/dev/null | head -n 1 || true)
  [ -n "$window" ] && break
  kill -0 "$login_pid" 2>/dev/null || fail "the program ended before its window appeared"
  [ "$SECONDS" -lt "$deadline" ] || fail "no window appeared"
  sleep 0.1
done
name=$(xdotool getwindowname "$window")
[ "$name" = "$title" ] || fail "window title is '$name', want '$title'"
info=$(xwininfo -id "$window")
grep -q 'Width: 520$' <<<"$info" || fail "window width is not 520: $info"
grep -q 'Height: 680$' <<<"$info" || fail "window height is not 680: $info"
grep -q 'Map State: IsViewable' <<<"$info" || fail "window is not viewable: $info"
echo "window $window: '$name', 520x680, viewable"

# The window is blank until WebKit has drawn a page (here its "cannot resolve" error page); give it
# a few seconds to show something before the screenshot, without depending on it.
for _ in $(seq 50); do
  import -display "$DISPLAY" -window "$window" "$out/window.png" 2>/dev/null || true
  colours=$(convert "$out/window.png" -format %k info: 2>/dev/null || echo 0)
  [ "$colours" -gt 2 ] && break
  sleep 0.1
done
import -display "$DISPLAY" -window root "$out/screen.png" || fail "screenshot failed"
echo "screenshot $out/screen.png (window drew $colours colours)"

case "$mode" in
  close-request) "$close_request" "$window" || fail "could not send the close request" ;;
  destroy) xdotool windowclose "$window" || fail "xdotool windowclose failed" ;;
  display-lost) kill "$xvfb_pid"; wait "$xvfb_pid" 2>/dev/null || true; xvfb_pid='' ;;
  *) fail "unknown mode" ;;
esac

status=0
wait "$login_pid" || status=$?
login_pid=''
echo "exit status $status; stderr:"
cat "$out/stderr.txt"
[ "$status" -eq 2 ] || fail "exit status $status, want 2"
[ ! -s "$out/stdout.txt" ] || fail "standard output not empty: $(cat "$out/stdout.txt")"
echo "PASS ($mode)"
