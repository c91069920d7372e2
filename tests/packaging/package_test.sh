#!/usr/bin/env bash
# Installs the build tree into a scratch prefix, builds the Debian package and unpacks it into a scratch
# root; both must hold exactly the programs named, and those must run from there.
# Usage: package_test.sh BUILD_DIR SCRATCH_DIR PROGRAM...
set -euo pipefail
build=$1 scratch=$2
shift 2
programs=("$@")

fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$scratch"
mkdir -p "$scratch"

# The programs run from wherever they are put: usage from the bridge and the client, the first line
# from the simulator; the client finds the bridge installed beside it.
check_runs() {
  local bin=$1
  "$bin/brindlex-rcs" -h >/dev/null 2>&1 || fail "$bin/brindlex-rcs -h did not exit 0"
  "$bin/brindlex" --help >/dev/null 2>&1 || fail "$bin/brindlex --help did not exit 0"
  local missing
  missing=$(env -u BRINDLEX_RCS "$bin/brindlex" status --session "$scratch/none/rcs_session.json" 2>&1) && fail "brindlex status without a session exited 0"
  [[ $missing == *"not paired"* ]] || fail "brindlex did not run beside the bridge: $missing"
  local first
  first=$(timeout 20 "$bin/brindlex-phone-sim" </dev/null | head -n 1)
  [[ $first == *'"control"'* && $first == *'"token"'* ]] || fail "$bin/brindlex-phone-sim printed no first line"
}

# Exactly the named programs, each an executable file, and nothing else.
check_tree() {
  local bin=$1 root=$2
  for program in "${programs[@]}"; do
    [ -x "$bin/$program" ] && [ -f "$bin/$program" ] || fail "$program missing from $bin"
  done
  local found expected
  found=$(cd "$root" && find . -type f | sort)
  expected=$(for program in "${programs[@]}"; do echo "./${bin#"$root"/}/$program"; done | sort)
  [ "$found" = "$expected" ] || fail "files in $root: $found (expected $expected)"
}

# 1. cmake --install into a prefix.
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
check_tree "$scratch/prefix/bin" "$scratch/prefix"
check_runs "$scratch/prefix/bin"

# 2. The Debian package, unpacked into a scratch root.
(cd "$scratch" && cpack --config "$build/CPackConfig.cmake" -B "$scratch/package" >/dev/null)
debs=("$scratch"/package/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb"
deb=${debs[0]}
[ "$(dpkg-deb -f "$deb" Package)" = brindlex ] || fail "package name"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libssl3 libcurl4 libprotobuf libqrencode4 libpng16; do
  [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
dpkg-deb -x "$deb" "$scratch/root"
check_tree "$scratch/root/usr/bin" "$scratch/root"
check_runs "$scratch/root/usr/bin"
for program in "${programs[@]}"; do
  [ "$(stat -c %a "$scratch/root/usr/bin/$program")" = 755 ] || fail "$program is not mode 755 in the package"
done
echo "ok: $(basename "$deb") with ${programs[*]}; Depends: $depends"
