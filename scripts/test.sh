#!/usr/bin/env bash
# Builds the three trees and runs every test in each, fuzz targets included; prints the time of each stage.
set -euo pipefail
cd "$(dirname "$0")/.."

passed=0
failed=0
status=0
failed_names=()
stage() {
  local name=$1; shift
  local start=$SECONDS
  echo "=== $name"
  if "$@"; then
    echo "=== $name: ok in $((SECONDS - start)) s"
  else
    echo "=== $name: FAILED in $((SECONDS - start)) s"
    status=1
  fi
}
run_ctest() {
  local dir=$1; shift
  local log
  log=$(mktemp)
  local rc=0
  ctest --test-dir "$dir" -j2 --timeout 120 --output-on-failure "$@" 2>&1 | tee "$log" || rc=$?
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [ -n "$line" ]; then
    local total bad
    total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
    bad=$(sed -E 's/.* ([0-9]+) tests failed.*/\1/' <<<"$line")
    passed=$((passed + total - bad))
    failed=$((failed + bad))
  fi
  # The names of failed tests go into the closing summary: a long run's log is often read from its end.
  local name
  while IFS= read -r name; do
    failed_names+=("$dir: $name")
  done < <(sed -nE 's/^[[:space:]]*[0-9]+ - (.*) \((Failed|Timeout|SEGFAULT|Subprocess aborted|Exception|Not Run)[^)]*\).*$/\1 (\2)/p' "$log")
  rm -f "$log"
  return "$rc"
}

stage "include directions" scripts/check_includes.sh
stage "format" scripts/lint.sh format
stage "libc++ syntax (clang)" scripts/check_libcxx.sh
stage "macOS backend syntax (GNUstep)" scripts/check_mac_backend.sh
stage "build release (gcc)" scripts/build.sh release
stage "test release" run_ctest build
stage "build asan+ubsan (clang)" scripts/build.sh asan
stage "test asan+ubsan" run_ctest build-asan -LE fuzz
stage "fuzz (asan+ubsan)" run_ctest build-asan -L fuzz
stage "build tsan (clang)" scripts/build.sh tsan
stage "test tsan" run_ctest build-tsan

for name in "${failed_names[@]}"; do
  echo "failed: $name"
done
echo "total: $passed passed, $failed failed"
exit "$status"
