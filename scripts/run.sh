#!/usr/bin/env bash
# Builds the bridge, the simulator and the command-line client, then runs the demo: the bridge paired
# with the simulated phone (its QR code drawn as `brindlex pair` draws it), a conversation, an image
# there and back, and unpairing. Extra arguments go to the demo (--raw prints
# the bridge's JSON lines). `scripts/run.sh --bridge [flags]` runs the bridge itself on your terminal.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh release brindlex-rcs brindlex-phone-sim brindlex >/dev/null
if [ "${1:-}" = "--bridge" ]; then
  shift
  exec build/bin/brindlex-rcs "$@"
fi
exec python3 scripts/demo.py "$@"
