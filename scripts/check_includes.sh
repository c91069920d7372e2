#!/usr/bin/env bash
# Fails on an include that goes the wrong way between layers, or between the parts of quolink.
#
# Layers, bottom up: pkg/base <- pkg/pblite <- pkg/crypto, pkg/quoproto <- pkg/quolink <- bridge; sim,
# login, bench and tests on the side (they may include the layers, no layer includes them). Inside
# pkg/quolink the parts, bottom up:
#   http                      (the HTTP engine)
#   events, session           (event records; the shared session state)
#   web, longpoll, media      (the request layer and token refresh; the receive stream; media transfer)
#   incoming, phone, liveness
#   pair, pair_google
#   client                    (the Client)
# A part may include those below it and itself. The build already refuses most wrong-way includes
# between layers (each exposes only its own include folder); this check also covers the parts of
# quolink, which share one library, and relative includes that would get around the include folders.
set -euo pipefail
cd "$(dirname "$0")/.."

status=0
fail() {
  echo "check_includes: $1: $2" >&2
  status=1
}

# The rank of a quolink header ("quolink/x/y.h" -> 1..8, 10 for the Client; 9 for folders the check does
# not rank).
rank_of() {
  case "$1" in
    quolink/http/*) echo 1 ;;
    quolink/events/* | quolink/session/*) echo 2 ;;
    quolink/web/* | quolink/longpoll/* | quolink/media/*) echo 3 ;;
    quolink/incoming/*) echo 4 ;;
    quolink/phone/*) echo 5 ;;
    quolink/liveness/*) echo 6 ;;
    quolink/pair/*) echo 7 ;;
    quolink/pair_google/*) echo 8 ;;
    quolink/client/*) echo 10 ;;
    quolink/*/*) echo 9 ;;
  esac
}

while IFS= read -r file; do
  src=${file#pkg/}
  while IFS= read -r inc; do
    [ -n "$inc" ] || continue
    case "$inc" in
      */../* | ../*) fail "$file" "relative include \"$inc\""; continue ;;
    esac
    top=${inc%%/*}
    [ "$top" != "$inc" ] || continue  # a header next to the file (side folders only)
    case "$file" in
      pkg/base/*) allowed="base" ;;
      pkg/pblite/*) allowed="base pblite" ;;
      pkg/crypto/*) allowed="base crypto" ;;
      pkg/quoproto/*) allowed="base pblite quoproto" ;;
      pkg/quolink/*) allowed="base pblite crypto quoproto quolink" ;;
      bridge/*) allowed="base pblite crypto quoproto quolink bridge" ;;
      *) allowed="" ;;
    esac
    if [ -n "$allowed" ] && [[ " $allowed " != *" $top "* ]]; then
      fail "$file" "\"$inc\" is not below it"
      continue
    fi
    if [[ "$file" == pkg/quolink/* && "$top" == quolink ]]; then
      from=$(rank_of "$src")
      to=$(rank_of "$inc")
      # Unranked folders (to come) may include any part.
      if [ "$from" != 9 ] && [ "$to" != 9 ] && [ "$to" -gt "$from" ]; then
        fail "$file" "\"$inc\" belongs to a part above it"
      fi
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(git ls-files 'pkg/*.h' 'pkg/*.cpp' 'bridge/*.h' 'bridge/*.cpp')

# The side folders: no layer includes them (covered above); they include no one another's headers
# but through the layers, except that tests may start the simulator and bench may reuse test support.
while IFS= read -r file; do
  side=${file%%/*}
  while IFS= read -r inc; do
    top=${inc%%/*}
    case "$top" in
      sim | login | bench | tests)
        [ "$top" = "$side" ] || [ "$side" = tests ] || fail "$file" "\"$inc\" reaches into another side folder"
        ;;
    esac
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(git ls-files 'sim/*' 'login/*' 'bench/*' 'tests/*' | grep -E '\.(h|cpp|mm)$')

if [ "$status" = 0 ]; then echo "check_includes: ok"; fi
exit "$status"
