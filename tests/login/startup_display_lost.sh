#!/usr/bin/env bash
# The X server ends while the sign-in program is still starting: at each of a range of moments after
# the start (from before GTK has connected to after its window is up), the program must end with
# status 1 and its own line on standard error (or, once its window is up, status 2 as for any closed
# window), never by a signal and never silently, and print nothing on standard output. The moments
# while GTK opens the display (where GDK's own handler of a lost connection ends the process) are
# tried closer together and twice: that is where starts ended with status 1 and no word.
# Usage: startup_display_lost.sh LOGIN_BINARY OUTPUT_DIR   (run it under `timeout`)
set -euo pipefail

login=$1 out=$2
mkdir -p "$out"
rm -rf "${out:?}"/*
export XDG_CACHE_HOME="$out/xdg/cache" XDG_CONFIG_HOME="$out/xdg/config" XDG_DATA_HOME="$out/xdg/data"
mkdir -p "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME"
export GSETTINGS_BACKEND=memory

xvfb_pid='' login_pid=''
cleanup() {
  [ -n "$login_pid" ] && kill "$login_pid" 2>/dev/null || true
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  return 0
}
trap cleanup EXIT
trap 'exit 1' TERM INT
failures=0

# The moments are blind on purpose: the fault is the display vanishing at any point of GTK's and
# WebKit's start-up, which no outside signal marks. On this machine start-up takes about 0.3 s.
for delay in 0.02 0.03 0.04 0.05 0.06 0.07 0.08 0.09 0.10 0.12 0.14 0.16 0.18 0.20 0.24 0.28 0.32 \
             0.03 0.04 0.05 0.06 0.07 0.08 0.09; do
  exec {display_fd}<> <(:)
  Xvfb -displayfd "$display_fd" -screen 0 1280x900x24 -nolisten tcp -noreset 2>"$out/xvfb.log" &
  xvfb_pid=$!
  read -r -t 20 -u "$display_fd" display_number || { echo "FAIL: Xvfb did not start" >&2; exit 1; }
  exec {display_fd}<&-
  export DISPLAY=":$display_number"
  timeout 40 "$login" >"$out/stdout.txt" 2>"$out/stderr.txt" &
  login_pid=$!
  sleep "$delay"
  kill "$xvfb_pid"; wait "$xvfb_pid" 2>/dev/null || true; xvfb_pid=''
  status=0
  wait "$login_pid" || status=$?
  login_pid=''
  verdict=ok
  if [ "$status" -ne 1 ] && [ "$status" -ne 2 ]; then verdict="status $status, want 1 (or 2 once the window is up)"; fi
  if [ "$status" -eq 1 ] && ! grep -q '^brindlex-google-login: ' "$out/stderr.txt"; then
    verdict="status 1 without a line of ours on standard error"
  fi
  if [ -s "$out/stdout.txt" ]; then verdict="standard output not empty: $(cat "$out/stdout.txt")"; fi
  echo "after ${delay}s: status $status: $verdict; stderr: $(tr '\n' ' ' <"$out/stderr.txt" | cut -c1-200)"
  [ "$verdict" = ok ] || failures=$((failures + 1))
done
[ "$failures" -eq 0 ] || { echo "FAIL: $failures of the moments" >&2; exit 1; }
echo PASS
