#!/usr/bin/env bash
# Compiles every translation unit of our own code (library, bridge, sign-in logic, simulator, tests,
# benchmarks) for syntax with Clang and LLVM's libc++, the standard library of macOS, so a construct
# that only libstdc++ accepts fails here rather than on a Mac. Only a syntax pass: Debian's C++
# libraries are built against libstdc++, so nothing could be linked against libc++. File by file, never
# in unity batches: a file that uses what only another file includes must fail here.
# Usage: scripts/check_libcxx.sh [jobs]   (default 2, the cores of CI)
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${1:-2}
dir=build-libcxx

cmake -S . -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_CXX_FLAGS=-stdlib=libc++ -DCMAKE_BUILD_TYPE=Debug -DBRINDLEX_WERROR=ON -DCMAKE_UNITY_BUILD=OFF >/dev/null

# The sources include the generated schema headers: run protoc, and nothing else, in this tree.
mapfile -t generated < <(ninja -C "$dir" -t targets all | sed -nE 's/^(gen\/[^:]*\.pb\.(h|cc)): .*/\1/p')
if [ "${#generated[@]}" -eq 0 ]; then
  echo "check_libcxx: found no generated schema files in $dir" >&2
  exit 1
fi
ninja -C "$dir" "${generated[@]}" >/dev/null

# One syntax-only command per translation unit, taken from the tree's compile database; protoc's
# output is not ours and is left out.
python3 - "$dir/compile_commands.json" >"$dir/syntax-commands" <<'EOF'
import json, shlex, sys
for entry in json.load(open(sys.argv[1])):
    if "/gen/" in entry["file"]:
        continue
    args = shlex.split(entry["command"])
    out = []
    skip = False
    for arg in args:
        if skip:
            skip = False
            continue
        if arg == "-o":
            skip = True
            continue
        if arg == "-c":
            continue
        out.append(arg)
    out.insert(1, "-fsyntax-only")
    sys.stdout.write("cd " + shlex.quote(entry["directory"]) + " && " + shlex.join(out) + "\0")
EOF

count=$(tr -cd '\0' <"$dir/syntax-commands" | wc -c)
if xargs -0 -P "$jobs" -n 1 sh -c <"$dir/syntax-commands" 2>"$dir/syntax-errors"; then
  echo "check_libcxx: $count translation units compile with libc++"
else
  cat "$dir/syntax-errors" >&2
  echo "check_libcxx: some of $count translation units do not compile with libc++ (above)" >&2
  exit 1
fi
