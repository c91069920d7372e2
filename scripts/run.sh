#!/usr/bin/env bash
# Builds the release tree and runs the bridge; its standard input is yours. Extra arguments go to the bridge.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh release brindlex-rcs >/dev/null
exec build/bin/brindlex-rcs "$@"
