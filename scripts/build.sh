#!/usr/bin/env bash
# Configures and builds one tree. Usage: scripts/build.sh release|asan|tsan [ninja targets...]
#   release  build/       GCC, Release, -Werror                      (binaries in build/bin/)
#   asan     build-asan/  Clang, AddressSanitizer + UBSan, -Werror, fuzz targets
#   tsan     build-tsan/  Clang, ThreadSanitizer, only the tests labelled tsan
set -euo pipefail
cd "$(dirname "$0")/.."

# Unity builds: a target's sources compile in batches of eight, so the heavy headers (protobuf, JSON,
# HTTP, GoogleTest) are parsed once a batch rather than once a file; this cuts the CPU time of each
# tree's clean build by a quarter to a third. Every file is still compiled alone for syntax by
# scripts/check_libcxx.sh, which catches a file that leans on another's includes. A file whose
# file-local names clash with another's is marked SKIP_UNITY_BUILD_INCLUSION where its target is
# defined. BRINDLEX_UNITY=OFF builds file by file.
unity=(-DCMAKE_UNITY_BUILD="${BRINDLEX_UNITY:-ON}" -DCMAKE_UNITY_BUILD_BATCH_SIZE=8)

kind=${1:-release}
shift || true
# The sanitizer trees keep line tables only: reports still name file and line, and the trees build
# about a quarter faster than with full debug information.
san_flags=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG"
           -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG")
case "$kind" in
  release)
    dir=build
    args=(-DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=Release -DBRINDLEX_WERROR=ON) ;;
  asan)
    dir=build-asan
    args=(-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo
          "${san_flags[@]}" -DBRINDLEX_WERROR=ON "-DBRINDLEX_SANITIZE=address,undefined" -DBRINDLEX_FUZZ=ON -DBRINDLEX_BENCH=OFF) ;;
  tsan)
    dir=build-tsan
    args=(-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo
          "${san_flags[@]}" -DBRINDLEX_WERROR=ON -DBRINDLEX_SANITIZE=thread -DBRINDLEX_TSAN_TESTS_ONLY=ON -DBRINDLEX_BENCH=OFF) ;;
  *) echo "usage: $0 release|asan|tsan [targets...]" >&2; exit 2 ;;
esac

cmake -S . -B "$dir" -G Ninja "${args[@]}" "${unity[@]}" >/dev/null
cmake --build "$dir" -- "$@"
