#!/usr/bin/env bash
# Builds the three trees and runs every test in each, fuzz targets included; prints the time of each stage.
set -euo pipefail
cd "$(dirname "$0")/.."
run_start=$SECONDS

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
# A stage that runs in the background while the next one runs in front: its output goes to a log that is
# printed whole when the stage is waited for, so the two never interleave. It runs at a lower priority,
# so the stage in front (tests, which mostly wait on the processes they start) keeps its pace.
background_start() {
  local name=$1; shift
  bg_name=$name
  bg_log=$(mktemp)
  bg_start=$SECONDS
  echo "=== $name (in the background)"
  nice -n 10 "$@" >"$bg_log" 2>&1 &
  bg_pid=$!
}
background_wait() {
  local rc=0
  wait "$bg_pid" || rc=$?
  echo "=== $bg_name (output)"
  cat "$bg_log"
  rm -f "$bg_log"
  if [ "$rc" -eq 0 ]; then
    echo "=== $bg_name: ok in $((SECONDS - bg_start)) s"
  else
    echo "=== $bg_name: FAILED in $((SECONDS - bg_start)) s"
    status=1
  fi
  return "$rc"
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
# The release tests spend most of their time waiting on the programs they start: the asan tree builds
# meanwhile. Its tests run only once it has built.
background_start "build asan+ubsan (clang)" scripts/build.sh asan
stage "test release" run_ctest build
if background_wait; then
  stage "test asan+ubsan" run_ctest build-asan -LE fuzz
  stage "fuzz (asan+ubsan)" run_ctest build-asan -L fuzz
fi
stage "build tsan (clang)" scripts/build.sh tsan
stage "test tsan" run_ctest build-tsan

for name in "${failed_names[@]}"; do
  echo "failed: $name"
done
echo "total: $passed passed, $failed failed in $((SECONDS - run_start)) s"
exit "$status"
