#!/usr/bin/env bash
# Fails on the includes the build cannot refuse by itself.
#
# The layers and the parts of the client library are enforced by the link graph: each library exposes
# only its own include folder and links the ones below it, so a header of a layer above (or of a part
# beside) is not found. What gets around that:
# - a relative include ("../x.h"), which the compiler resolves from the including file's folder;
# - the simulator and the sign-in helper, which have all of pkg/ on their include path for the one
#   header-only settings file: they link nothing else of the client library (the simulator seals and
#   opens with its own code, so a misreading cannot pass on both sides), and may include nothing else
#   of it or of crypto/;
# - the side folders (sim, login, bench, tests), whose programs may have the project root on their
#   include path: they include no one another's headers, except that tests may start the simulator and
#   bench may reuse test support.
set -euo pipefail
cd "$(dirname "$0")/.."

status=0
fail() {
  echo "check_includes: $1: $2" >&2
  status=1
}

includes() {
  sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$1"
}

while IFS= read -r file; do
  side=${file%%/*}
  while IFS= read -r inc; do
    [ -n "$inc" ] || continue
    case "$inc" in
      */../* | ../*) fail "$file" "relative include \"$inc\""; continue ;;
    esac
    top=${inc%%/*}
    case "$file" in
      sim/* | login/* | tests/login/*)
        case "$inc" in
          quolink/session/settings.h) ;;
          quolink/* | crypto/*) fail "$file" "\"$inc\" is of a library it does not link" ;;
        esac
        ;;
    esac
    case "$top" in
      sim | login | bench | tests)
        case "$side" in
          sim | login | bench | tests)
            [ "$top" = "$side" ] || [ "$side" = tests ] || fail "$file" "\"$inc\" reaches into another side folder"
            ;;
        esac
        ;;
    esac
  done < <(includes "$file")
done < <(git ls-files 'pkg/*' 'bridge/*' 'cli/*' 'sim/*' 'login/*' 'bench/*' 'tests/*' | grep -E '\.(h|cpp|mm)$')

if [ "$status" = 0 ]; then echo "check_includes: ok"; fi
exit "$status"
