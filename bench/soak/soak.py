#!/usr/bin/env python3
"""Soak run: brindlex-rcs connected to brindlex-phone-sim for a long while under steady traffic.

The phone pushes messages, the app sends texts and asks for lists and history, answers are made slow
enough that the client pings the phone, the receive stream is cut, the session is taken over again and
the client is replaced by a fresh one (load_session). Every few seconds the bridge's resident memory,
thread count and open descriptors are read from /proc.

Verdict, "flat after the first minute": the first minute is warm-up (connections, caches, arenas).
The reference is the minute after it (60-120 s, "minute 2"); the end is the last minute of the run.
  - memory: the end's highest anonymous resident size (RssAnon: heap and stacks, where a leak would
    show) is within 5 % of the reference's highest; the whole (VmRSS, which also counts pages of the
    program and its libraries read in as new code runs) within 10 %;
  - threads and descriptors: the end's lowest count is no higher than the reference's lowest count
    (a leak raises the floor), and the end's highest count is at most 2 above the highest seen
    between the warm-up and the end (short-lived tasks and connections come and go between samples:
    descriptors were seen moving between 9 and 12 at any point of a run).
Runs shorter than three minutes use the middle third as reference and the last third as end.
It also checks that nothing was lost: every send answered "sent", every pushed message arrived,
no busy error, and the bridge exited 0 when its input closed.

With --heaptrack FILE the bridge runs under heaptrack (its data in FILE.zst or FILE.gz; read it with
heaptrack_print). The memory figures then include heaptrack's own bookkeeping in the bridge's process,
so the memory verdict is only shown, not judged; threads, descriptors and losses still are.

With --allocator-probe the bridge's allocator is read twice, near the end of the reference and near
the end of the run (bench/soak/allocator_probe.sh; gdb and glibc's debug symbols), and both readings
are shown: how much of the heap is in the threads' caches of freed blocks, how much the program holds,
how much is free. It only informs; the verdict is the same.

Usage: bench/soak/soak.py [--minutes 10] [--interval 5] [--build build] [--events-log FILE]
                          [--heaptrack FILE] [--allocator-probe]
Exit status 0 when flat and nothing was lost, 1 otherwise.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

RSS_MARGIN = 0.10
ANON_MARGIN = 0.05
COUNT_MARGIN = 2


class Sim:
    def __init__(self, binary):
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        ready = json.loads(self.proc.stdout.readline())
        self.account, self.relay = ready["account"], ready["relay"]
        self.control, self.token = ready["control"], ready["token"]

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.control + path, data=data, method=method,
                                     headers={"X-Sim-Token": self.token, "Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as res:
            return json.loads(res.read() or b"{}")

    def post(self, path, body=None):
        return self.call("POST", path, {} if body is None else body)

    def get(self, path):
        return self.call("GET", path)

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


class Bridge:
    """brindlex-rcs over pipes; a reader thread keeps every event and counts them by kind."""

    def __init__(self, binary, sim, home, events_log=None, heaptrack=None):
        env = dict(os.environ, HOME=home, BRINDLEX_ACCOUNT_API_BASE=sim.account, BRINDLEX_RELAY_API_BASE=sim.relay)
        self.stderr = tempfile.TemporaryFile()
        command = [binary, "-session-ipc"]
        if heaptrack:
            command = ["heaptrack", "-o", heaptrack, "--"] + command
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.stderr, env=env)
        # heaptrack runs the bridge as its child; /proc is read from the bridge itself.
        self.pid = self.proc.pid if not heaptrack else find_child(self.proc.pid, os.path.realpath(binary))
        self.cv = threading.Condition()
        self.counts = {}
        self.sent = set()
        self.failures = []  # send_failed and error events (busy errors included)
        self.message_texts = set()
        self.conversations = 0
        self.seq = 0  # events read so far
        self.last_connecting = -1  # sequence number of the latest "connecting" state
        self.last_listing = -1  # and of the latest "conversations"
        self.events_log = events_log
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            if not raw.startswith(b"{"):
                continue  # heaptrack's own lines share the bridge's standard output
            ev = json.loads(raw)
            kind = ev.get("event", "")
            if self.events_log:
                self.events_log.write(f"{time.monotonic():.3f} < {raw.decode().rstrip()}\n")
            with self.cv:
                self.seq += 1
                if kind == "state" and ev.get("state") == "connecting":
                    self.last_connecting = self.seq
                self.counts[kind] = self.counts.get(kind, 0) + 1
                if kind == "sent":
                    self.sent.add(ev.get("clientMsgId", ""))
                elif kind in ("send_failed", "error"):
                    self.failures.append(ev)
                elif kind == "message":
                    self.message_texts.add(ev.get("message", {}).get("body", "") or ev.get("body", ""))
                elif kind == "conversations":
                    self.conversations += 1
                    self.last_listing = self.seq
                self.cv.notify_all()

    def send(self, cmd):
        if self.events_log:
            self.events_log.write(f"{time.monotonic():.3f} > {json.dumps(cmd)[:200]}\n")
        self.proc.stdin.write((json.dumps(cmd) + "\n").encode())
        self.proc.stdin.flush()

    def wait(self, predicate, timeout=60):
        with self.cv:
            return self.cv.wait_for(predicate, timeout)

    def close(self, timeout=60):
        self.proc.stdin.close()
        status = self.proc.wait(timeout=timeout)
        self.reader.join(timeout=10)
        return status


def find_child(parent, exe, timeout=10):
    """The process below parent running exe, waited for while the wrapper starts it."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        pending = [parent]
        while pending:
            pid = pending.pop()
            try:
                if os.path.realpath(f"/proc/{pid}/exe") == exe:
                    return pid
                with open(f"/proc/{pid}/task/{pid}/children") as f:
                    pending += [int(c) for c in f.read().split()]
            except OSError:
                pass
        time.sleep(0.05)
    raise SystemExit(f"{exe} did not start under the wrapper")


def sample(pid):
    rss_kib = anon_kib = threads = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss_kib = int(line.split()[1])
            elif line.startswith("RssAnon:"):
                anon_kib = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return rss_kib, threads, fds, anon_kib


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(os.path.dirname(here))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--minutes", type=float, default=10)
    ap.add_argument("--interval", type=float, default=5, help="seconds between samples")
    ap.add_argument("--events-log", help="write every command and event, with times, to this file")
    ap.add_argument("--build", default=os.path.join(root, "build"), help="build tree holding bin/")
    ap.add_argument("--heaptrack", metavar="FILE", help="run the bridge under heaptrack, its data in FILE.*")
    ap.add_argument("--allocator-probe", action="store_true",
                    help="read glibc's allocator inside the bridge (bench/soak/allocator_probe.sh) near the end "
                         "of the reference and of the run, and show what the anonymous memory's change is made of")
    args = ap.parse_args()
    duration = args.minutes * 60

    sim = Sim(os.path.join(args.build, "bin", "brindlex-phone-sim"))
    sim.post("/recording", {"on": False})  # the simulator's own request log would grow for the whole run
    document = sim.post("/sessions", {"kind": "qr"})["document"]
    home = tempfile.mkdtemp(prefix="brindlex-soak-")
    events_log = open(args.events_log, "w", buffering=1) if args.events_log else None
    bridge = Bridge(os.path.join(args.build, "bin", "brindlex-rcs"), sim, home, events_log, args.heaptrack)
    pid = bridge.pid

    def connect():
        # Done when this command's "connecting" has been followed by a listing (a take-over queued
        # before it may list conversations too).
        with bridge.cv:
            before = bridge.seq
        bridge.send({"cmd": "load_session", "session": document})
        if not bridge.wait(lambda: bridge.last_listing > bridge.last_connecting > before, 60):
            raise SystemExit("the bridge never listed conversations after load_session")

    connect()
    samples = []  # (seconds, RSS KiB, threads, fds, anonymous RSS KiB)
    probes = []  # the allocator probe's lines
    probe_at = [min(110, duration / 2), duration - 15] if args.allocator_probe else []
    done = threading.Event()

    def probe(label):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "allocator_probe.sh")
        res = subprocess.run([script, str(pid), label], capture_output=True, text=True)
        probes.append((res.stdout or res.stderr).strip())

    def sampler():
        start = time.monotonic()
        while not done.is_set():
            t = time.monotonic() - start
            try:
                samples.append((t,) + sample(pid))
            except OSError:
                break
            if probe_at and t >= probe_at[0]:
                probe_at.pop(0)
                probe(f"{t:.0f}s")
            done.wait(args.interval)

    sampling = threading.Thread(target=sampler)
    sampling.start()

    issued = {"send": 0, "push": 0, "cut": 0, "take_over": 0, "reload": 0, "slow": 0, "fetch": 0, "list": 0}
    pushed_texts = []
    start = time.monotonic()
    second = 0
    while time.monotonic() - start < duration:
        second += 1
        # One send and one pushed message every second.
        cid = f"s{issued['send']}"
        bridge.send({"cmd": "send_text", "threadId": "conv-alice", "body": f"soak send {cid}", "clientMsgId": cid})
        issued["send"] += 1
        text = f"soak push {issued['push']}"
        sim.post("/phone/push", {"kind": "message", "conversation_id": "conv-bob", "text": text})
        pushed_texts.append(text)
        issued["push"] += 1
        if second % 5 == 0:
            bridge.send({"cmd": "fetch_messages", "threadId": "conv-bob", "count": 20})
            bridge.send({"cmd": "list_conversations", "count": 20})
            bridge.send({"cmd": "mark_read", "threadId": "conv-bob", "messageId": "msg-bob-1"})
            issued["fetch"] += 1
            issued["list"] += 1
        if second % 20 == 0:
            sim.post("/stream/cut")  # the client reopens its receive stream by itself
            issued["cut"] += 1
        if second % 45 == 0:
            # An answer slower than the client's patience: it pings the phone meanwhile.
            sim.post("/phone/delay", {"ms": 6000})
            cid = f"slow{issued['slow']}"
            bridge.send({"cmd": "send_text", "threadId": "conv-alice", "body": "soak slow", "clientMsgId": cid})
            issued["slow"] += 1
            bridge.wait(lambda: cid in bridge.sent, 30)
            sim.post("/phone/delay", {"ms": 0})
        if second % 60 == 30:
            bridge.send({"cmd": "take_over"})
            issued["take_over"] += 1
        if second % 120 == 90:
            connect()  # a fresh client replaces the current one
            issued["reload"] += 1
        next_tick = start + second
        time.sleep(max(0.0, next_tick - time.monotonic()))

    # Let the last answers arrive, then stop sampling and close the bridge's input.
    expected = {f"s{i}" for i in range(issued["send"])} | {f"slow{i}" for i in range(issued["slow"])}
    bridge.wait(lambda: expected <= bridge.sent and all(t in bridge.message_texts for t in pushed_texts), 60)
    done.set()
    sampling.join()
    status = bridge.close(timeout=300 if args.heaptrack else 60)
    sim.stop()

    # The table.
    print(f"{'t (s)':>7} {'RSS (KiB)':>10} {'threads':>8} {'fds':>5} {'anon (KiB)':>10}")
    for t, rss, threads, fds, anon in samples:
        print(f"{t:7.0f} {rss:10d} {threads:8d} {fds:5d} {anon:10d}")

    print()
    print(f"{'minute':>6} {'RSS (KiB)':>15} {'anon (KiB)':>15}")
    for minute in range(int(samples[-1][0] // 60) + 1 if samples else 0):
        m = [s for s in samples if minute * 60 <= s[0] < (minute + 1) * 60]
        if m:
            print(f"{minute + 1:6d} {min(s[1] for s in m):7d}-{max(s[1] for s in m):7d}"
                  f" {min(s[4] for s in m):7d}-{max(s[4] for s in m):7d}")

    total = samples[-1][0] if samples else 0
    if total >= 180:
        ref_lo, ref_hi, end_lo = 60, 120, total - 60
    else:
        ref_lo, ref_hi, end_lo = total / 3, 2 * total / 3, 2 * total / 3
    ref = [s for s in samples if ref_lo <= s[0] < ref_hi]
    end = [s for s in samples if s[0] >= end_lo]
    middle = [s for s in samples if ref_lo <= s[0] < end_lo]
    verdict = []
    flat = bool(ref) and bool(end)
    if flat:
        for i, name in ((1, "RSS KiB"), (4, "anon KiB"), (2, "threads"), (3, "fds")):
            r = [s[i] for s in ref]
            e = [s[i] for s in end]
            if i in (1, 4):
                margin = RSS_MARGIN if i == 1 else ANON_MARGIN
                ok = max(e) <= max(r) * (1 + margin)
                rule = f"end max {max(e)}, reference max {max(r)}: {max(e) / max(r):.3f}x (limit {1 + margin:.2f}x)"
                if args.heaptrack:
                    rule += "; not judged under heaptrack"
                    ok = True
            else:
                m = [s[i] for s in middle]
                ok = min(e) <= min(r) and max(e) <= max(m) + COUNT_MARGIN
                rule = (f"end {min(e)}-{max(e)}; floor of the reference {min(r)}, "
                        f"peak after warm-up {max(m)} (+{COUNT_MARGIN} allowed)")
            verdict.append(f"  {name:8} {'flat' if ok else 'GROWING'}: {rule}")
            flat = flat and ok

    missing_sends = sorted(expected - bridge.sent)
    missing_pushes = [t for t in pushed_texts if t not in bridge.message_texts]
    busy = [f for f in bridge.failures if "busy" in f.get("message", "")]
    lost = bool(missing_sends or missing_pushes or busy or status != 0)
    print()
    print(f"run {total:.0f} s, samples every {args.interval:g} s; "
          f"reference {ref_lo:.0f}-{ref_hi:.0f} s, end from {end_lo:.0f} s")
    print("issued: " + ", ".join(f"{k} {v}" for k, v in issued.items()))
    print("events: " + ", ".join(f"{k} {v}" for k, v in sorted(bridge.counts.items())))
    print(f"sends unanswered: {len(missing_sends)}; pushed messages not delivered: {len(missing_pushes)}; "
          f"busy errors: {len(busy)}; other failures: {len(bridge.failures) - len(busy)}; exit status {status}")
    for f in bridge.failures[:10]:
        print("  failure:", json.dumps(f))
    for name in missing_sends[:10]:
        print("  unanswered send:", name)
    for text in missing_pushes[:10]:
        print("  undelivered push:", text)
    if probes:
        print("allocator (KiB; thread_caches: glibc's per-thread caches of freed blocks; held: in use by the program):")
        for line in probes:
            print("  " + line)
    print("\n".join(verdict))
    print("VERDICT:", "flat" if flat else "NOT flat", "and", "nothing lost" if not lost else "SOMETHING LOST")
    return 0 if flat and not lost else 1


if __name__ == "__main__":
    sys.exit(main())
