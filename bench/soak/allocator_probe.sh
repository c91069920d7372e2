#!/usr/bin/env bash
# What a running bridge's anonymous memory is made of, at one moment, as glibc's allocator sees it:
# the resident heap, the arena's size, the bytes in use, the part of those that sits in the threads'
# own caches of freed blocks (tcache: up to 7 blocks of each of the 64 sizes up to 1,032 bytes per
# thread), the free bytes the arena holds and its top. In use minus the thread caches is what the
# program itself holds, with the allocator's block headers.
#
# Usage: bench/soak/allocator_probe.sh PID [LABEL]     (one line on standard output)
# Needs gdb and glibc's debug symbols (Debian: gdb libc6-dbg); the process stops for about a second
# while gdb reads it and calls mallinfo2() in it. Linux and glibc only.
set -euo pipefail
pid=$1
label=${2:-$pid}
script=$(mktemp)
trap 'rm -f "$script"' EXIT
cat >"$script" <<'GDB'
set pagination off
python
import gdb
total = 0
for thread in gdb.selected_inferior().threads():
    thread.switch()
    cache = gdb.parse_and_eval("tcache")
    if int(cache) == 0:
        continue
    counts = cache.dereference()["counts"]
    # Bin i holds blocks of 32 + 16 i bytes (64-bit glibc), headers included.
    total += sum(int(counts[i]) * (32 + 16 * i) for i in range(64))
print("TCACHE_BYTES", total)
end
p mallinfo2()
GDB
out=$(timeout 60 gdb -p "$pid" -batch -x "$script" 2>&1)
kib() { echo $(($1 / 1024)); }
field() { echo "$out" | grep -o "$1 = [0-9]*" | head -1 | awk '{print $3}'; }
tcache=$(echo "$out" | awk '/^TCACHE_BYTES/{print $2}')
arena=$(field arena)
used=$(field uordblks)
free=$(field fordblks)
top=$(field keepcost)
if [[ -z "$tcache" || -z "$arena" ]]; then
  echo "allocator_probe: gdb could not read the allocator of $pid (gdb and libc6-dbg installed?)" >&2
  exit 1
fi
anon=$(awk '/^RssAnon/{print $2}' "/proc/$pid/status")
heap=$(awk '/\[heap\]/{h=1;next} /^[0-9a-f]+-/{h=0} h&&/^Rss:/{print $2}' "/proc/$pid/smaps")
echo "$(date -u +%T) $label rss_anon=$anon heap_rss=$heap arena=$(kib "$arena") in_use=$(kib "$used")" \
     "thread_caches=$(kib "$tcache") held=$(kib $((used - tcache))) free=$(kib "$free") top=$(kib "$top") (KiB)"
