#!/usr/bin/env bash
# The house style and the focused static checks.
#
#   scripts/lint.sh format        the C++ sources are formatted as .clang-format says (no changes made)
#   scripts/lint.sh format --fix  formats them in place
#   scripts/lint.sh tidy [FILE…]  clang-tidy with .clang-tidy over every C++ source of the project (or the
#                                 files named), using the compile commands of the release tree (built if missing)
#   scripts/lint.sh               both
#
# The macOS sign-in backend (login/mac) is formatted but not analysed: it cannot be compiled here.
set -euo pipefail
cd "$(dirname "$0")/.."

clang_format=$(command -v clang-format-14 || command -v clang-format)
clang_tidy=$(command -v clang-tidy-14 || command -v clang-tidy)

sources() { git ls-files '*.cpp' '*.h' '*.mm'; }

run_format() {
  if [ "${1:-}" = "--fix" ]; then
    sources | xargs -r "$clang_format" --style=file -i
    return
  fi
  if ! sources | xargs -r "$clang_format" --style=file --dry-run -Werror 2>/tmp/brindlex-format.$$; then
    grep -E "error:" /tmp/brindlex-format.$$ | sed 's/: error:.*//' | sort -u | sed 's/^/not formatted: /' >&2
    rm -f /tmp/brindlex-format.$$
    echo "format: run scripts/lint.sh format --fix" >&2
    return 1
  fi
  rm -f /tmp/brindlex-format.$$
  echo "format: clean"
}

run_tidy() {
  if [ ! -f build/compile_commands.json ]; then scripts/build.sh release >/dev/null; fi
  local files
  if [ $# -gt 0 ]; then
    files=("$@")
  else
    mapfile -t files < <(git ls-files '*.cpp' | grep -v -E '^login/mac/')
  fi
  local jobs="${LINT_JOBS:-2}" status=0
  printf '%s\n' "${files[@]}" |
    xargs -r -P "$jobs" -n 4 "$clang_tidy" -p build --quiet 2>/dev/null >/tmp/brindlex-tidy.$$ || status=1
  grep -E "(warning|error): " /tmp/brindlex-tidy.$$ | sort -u >&2 || true
  rm -f /tmp/brindlex-tidy.$$
  if [ "$status" -ne 0 ]; then
    echo "tidy: findings above" >&2
    return 1
  fi
  echo "tidy: clean (${#files[@]} files)"
}

case "${1:-all}" in
  format) shift; run_format "$@" ;;
  tidy) shift; run_tidy "$@" ;;
  all) run_format && run_tidy ;;
  *) echo "usage: scripts/lint.sh [format [--fix] | tidy [FILE...]]" >&2; exit 2 ;;
esac
