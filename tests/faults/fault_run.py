#!/usr/bin/env python3
"""One seeded fault run: brindlex-rcs over pipes against brindlex-phone-sim, with faults on both sides.

The seed alone decides the plan: which faults the service and the phone show, and which commands,
restarts and pairings the app mixes in, in what order. The plan is printed on failure (and with
--print-plan), so a failing seed replays the same steps with

    tests/faults/fault_run.py --bin build/bin --seed N

Service and phone: the receive stream cut now or after any byte of what it writes next (inside a frame,
inside a multi-byte character of a message, inside the opening of the next stream), frames split over
writes or several in one write, heartbeats between frames, updates replayed late, answers delayed, lost
or failing with 5xx on any request (the phone acting on some of them first), a refused token refresh,
the phone silent for a while. Unacknowledged updates come again when a stream opens (the simulator's
default). App: sends, fetches and listings, "take_over", "load_session" (IPC mode), kill -9 and a
restart from the stored session, "unpair" and pairing again by QR code with commands during the
pairing.

After the faults stop, the run checks what a user relies on:
  - every message pushed to the session the app ends with reaches the app at least once, and no
    message reaches it more than once as a live (not isOld) message;
  - every send and fetch is answered exactly once by the bridge that took it (one killed with the
    command in flight answers nothing), within the command deadline once the commands queued ahead of it
    had theirs;
  - a send answered "sent" is stored by the phone exactly once, any other at most once;
  - the session file (file mode) is a whole document whenever it is looked at;
  - the bridge is connected again within the receive loop's back-off after the faults stop (after one
    "take_over", the error banner's Reconnect, when it ended in "error"), and its last state is the one
    the app's last command implies ("connected");
  - no bridge crashes or reports a sanitizer error, and the bridge exits 0 when its input closes.
Exit status 0 when every invariant holds, 1 otherwise (with what broke, the plan and the logs' folder).
"""

import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

SEND_PATH = "/$rpc/google.internal.communications.instantmessaging.v1.Messaging/SendMessage"
ACK_PATH = "/$rpc/google.internal.communications.instantmessaging.v1.Messaging/AckMessages"
RECEIVE_PATH = "/$rpc/google.internal.communications.instantmessaging.v1.Messaging/ReceiveMessages"
REFRESH_PATH = "/$rpc/google.internal.communications.instantmessaging.v1.Registration/RegisterRefresh"
COMMAND_DEADLINE_S = 65 + 5  # the bridge's per-command deadline, and time for the answer to be read
# The receive loop waits 10 s plus 5 s per error in a row before it tries again.
BACKOFF_BASE_S, BACKOFF_STEP_S = 10, 5
THREADS = ["conv-alice", "conv-bob"]
SANITIZER_MARKS = (b"ERROR: AddressSanitizer", b"ERROR: LeakSanitizer", b"runtime error:",
                   b"WARNING: ThreadSanitizer")


class RunFailed(Exception):
    pass


# ---- the plan -----------------------------------------------------------------------------------------

def make_plan(seed, steps, roads):
    """The steps of one run, drawn from `seed` only. `roads` are the app roads the plan may take."""
    rng = random.Random(seed)
    mode = "ipc" if rng.random() < 0.5 else "file"
    plan = []
    receive_faults = 0
    for i in range(steps):
        step = []
        # Traffic in every step: the phone pushes, the app sends; text with multi-byte characters, so
        # a cut at a random byte can land inside one.
        step.append({"do": "push", "text": f"push {seed}.{i} \u00e9\u2713\U0001F600 {'x' * rng.randrange(0, 40)}"})
        if rng.random() < 0.6:
            step.append({"do": "send", "thread": rng.choice(THREADS), "cid": f"c{seed}-{i}"})
        if i % 4 == 3:
            # An attachment now and then, so that faults on the media endpoint have something to hit.
            step.append({"do": "send_file", "thread": THREADS[i % 2], "cid": f"f{seed}-{i}"})
        kind = rng.choices(
            ["cut", "cut_at", "chunking", "heartbeat", "fault", "silent", "delay", "replay", "refresh", "app"],
            weights=[2, 4, 2, 1, 4, 1, 1, 2, 1, 4])[0]
        if kind == "cut":
            step.append({"do": "cut"})
        elif kind == "cut_at":
            # "open": armed, then the stream cut, so the next stream's opening is the one cut short.
            step.append({"do": "cut_at", "byte": rng.randrange(0, 400), "open": rng.random() < 0.3})
        elif kind == "chunking":
            step.append({"do": "chunking", "mode": rng.choice(["whole", "split", "coalesce"])})
        elif kind == "heartbeat":
            step.append({"do": "heartbeat", "ms": rng.choice([0, 20, 100])})
        elif kind == "fault":
            path = rng.choices([SEND_PATH, ACK_PATH, "/upload", RECEIVE_PATH, ""], weights=[5, 2, 1, 1, 1])[0]
            fault = {"do": "fault", "path": path, "count": rng.randrange(1, 3),
                     "status": rng.choice([500, 502, 503])}
            how = rng.choice(["status", "drop", "pass", "delay"])
            if how == "drop":
                fault["drop"] = True
            elif how == "pass" and path == SEND_PATH:
                fault["pass"] = True
            elif how == "delay":
                fault["delay_ms"] = rng.choice([500, 1500])
            if path in (RECEIVE_PATH, ""):
                receive_faults += fault["count"]
            step.append(fault)
        elif kind == "silent":
            step.append({"do": "silent", "steps": rng.randrange(1, 4)})
        elif kind == "delay":
            step.append({"do": "delay", "ms": rng.choice([0, 800, 2500])})
        elif kind == "replay":
            step.append({"do": "replay", "back": rng.randrange(1, 16)})
        elif kind == "refresh":
            receive_faults += 1
            step.append({"do": "fault", "path": REFRESH_PATH, "count": 1, "status": 503})
        elif kind == "app":
            road = rng.choice(roads + ["fetch", "list"])
            if road == "load_session" and mode != "ipc":
                road = "take_over"
            step.append({"do": road})
        plan.append({"at_s": round(i * 0.5, 1), "actions": step})
    return {"seed": seed, "mode": mode, "steps": plan, "receive_faults": receive_faults}


# ---- the programs -------------------------------------------------------------------------------------

class Sim:
    def __init__(self, binary, log):
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log)
        line = self.proc.stdout.readline()
        if not line:
            raise RunFailed("brindlex-phone-sim did not start")
        ready = json.loads(line)
        self.account, self.relay = ready["account"], ready["relay"]
        self.control, self.token = ready["control"], ready["token"]

    def call(self, method, path, body=None, ok=(200,)):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.control + path, data=data, method=method,
                                     headers={"X-Sim-Token": self.token, "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=30) as res:
                return json.loads(res.read() or b"{}")
        except urllib.error.HTTPError as e:
            if e.code in ok:
                return json.loads(e.read() or b"{}")
            raise RunFailed(f"the simulator answered {path} with {e.code}: {e.read()[:200]!r}")

    def post(self, path, body=None, ok=(200,)):
        return self.call("POST", path, {} if body is None else body, ok)

    def get(self, path):
        return self.call("GET", path)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Bridge:
    """One brindlex-rcs process; every event is kept with the time it was read."""

    def __init__(self, number, binary, sim, args, log_path, record):
        self.number = number
        env = dict(os.environ, BRINDLEX_ACCOUNT_API_BASE=sim.account, BRINDLEX_RELAY_API_BASE=sim.relay,
                   BRINDLEX_LOG_LEVEL=os.environ.get("BRINDLEX_LOG_LEVEL", "info"))
        self.stderr_path = log_path
        self.stderr = open(log_path, "wb")
        self.proc = subprocess.Popen([binary] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.stderr, env=env)
        self.record = record
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            try:
                ev = json.loads(raw)
            except ValueError:
                ev = {"event": "_not_json", "raw": raw.decode(errors="replace")}
            self.record(self.number, ev)

    def send(self, cmd):
        try:
            self.proc.stdin.write((json.dumps(cmd) + "\n").encode())
            self.proc.stdin.flush()
        except BrokenPipeError:
            raise RunFailed(f"brindlex-rcs ended (status {self.proc.wait()}) before {cmd['cmd']}")

    def kill(self):
        self.proc.kill()
        self.proc.wait()
        self.reader.join(timeout=10)
        self.stderr.close()

    def close(self):
        self.proc.stdin.close()
        try:
            status = self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = "hung"
        self.reader.join(timeout=10)
        self.stderr.close()
        return status

    def sanitizer_report(self):
        with open(self.stderr_path, "rb") as f:
            text = f.read()
        return next((m.decode() for m in SANITIZER_MARKS if m in text), None)


# ---- one run ------------------------------------------------------------------------------------------

class Run:
    def __init__(self, plan, bin_dir, work):
        self.plan, self.bin_dir, self.work = plan, bin_dir, work
        self.cv = threading.Condition()
        self.events = []  # (time, bridge number, event)
        self.problems = []
        self.bridges = []
        self.pushes = []  # (text, session, response ids)
        self.commands = []  # {"cmd", "key", "bridge", "at"} of the commands answered one by one
        self.session_doc = None  # IPC mode: the latest document the app was handed
        self.session_path = os.path.join(work, "session", "rcs_session.json")
        self.current_session = None  # browser source id the phone pushes to
        self.final_sessions = set()  # sessions whose pushes must all arrive
        self.silent_left = 0
        self.watching = True
        self.sent_at = []  # (bridge, time) of every command, for the queue ahead of each
        self.reconnects_after_error = 0
        self.t0 = time.monotonic()
        self.log = open(os.path.join(work, "run.log"), "w", buffering=1)
        self.attachment = os.path.join(work, "dot.png")
        with open(self.attachment, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 8)

    def problem(self, text):
        self.problems.append(text)

    # events
    def _record(self, number, ev):
        with self.cv:
            self.events.append((time.monotonic(), number, ev))
            self.log.write(f"{time.monotonic() - self.t0:8.3f} {number} < {json.dumps(ev, ensure_ascii=False)[:300]}\n")
            if ev.get("event") == "session_updated":
                self.session_doc = ev.get("session", "")
            self.cv.notify_all()

    def wait_for(self, what, match, timeout, since=0):
        with self.cv:
            found = self.cv.wait_for(lambda: next((e for e in self.events[since:] if match(e)), None), timeout)
        if not found:
            raise RunFailed(f"no {what} within {timeout} s")
        return next(e for e in self.events[since:] if match(e))

    def mark(self):
        with self.cv:
            return len(self.events)

    @property
    def bridge(self):
        return self.bridges[-1]

    def start_bridge(self):
        args = ["-session-ipc"] if self.plan["mode"] == "ipc" else ["-session", self.session_path]
        log = os.path.join(self.work, f"rcs{len(self.bridges)}.log")
        self.bridges.append(Bridge(len(self.bridges), os.path.join(self.bin_dir, "brindlex-rcs"), self.sim, args,
                                   log, self._record))
        if self.plan["mode"] == "ipc" and self.session_doc:
            self.command({"cmd": "load_session", "session": self.session_doc})

    def note(self, text):
        with self.cv:
            self.log.write(f"{time.monotonic() - self.t0:8.3f} {text}\n")

    def command(self, cmd, key=None):
        self.note(f"{len(self.bridges) - 1} > {json.dumps(cmd)[:200]}")
        self.sent_at.append((len(self.bridges) - 1, time.monotonic()))
        if key is not None:
            self.commands.append({"cmd": cmd["cmd"], "key": key, "bridge": len(self.bridges) - 1,
                                  "at": time.monotonic()})
        self.bridge.send(cmd)

    # the session file, looked at all through the run
    def _watch_session_file(self):
        while self.watching:
            self.check_session_file()
            time.sleep(0.005)

    def check_session_file(self):
        try:
            with open(self.session_path, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return
        try:
            doc = json.loads(data)
            if not isinstance(doc, dict):
                raise ValueError("not an object")
        except ValueError as e:
            self.problem(f"the session file is not a whole document ({len(data)} bytes: {e})")

    # the steps
    def push(self, text):
        if self.current_session is None:
            return
        answer = self.sim.post("/phone/push", {"kind": "message", "conversation_id": "conv-bob", "text": text,
                                               "session": self.current_session})
        self.pushes.append((text, self.current_session, answer.get("response_ids", [])))

    def pair_again(self):
        # Commands the app may send while the user looks at the code: they are answered, once each.
        since = self.mark()
        # Faults still armed would make the registration and the scan a lottery, and a silent phone holds
        # the unpair request for its whole time-out; the pairing itself is not what this run tries
        # (commands during it are).
        self.sim.post("/faults/clear")
        self.sim.post("/phone/silent", {"on": False})
        self.silent_left = 0
        self.command({"cmd": "unpair"})
        self.final_sessions.discard(self.current_session)
        self.current_session = None
        self.command({"cmd": "start_qr_pairing"})
        self.command({"cmd": "fetch_messages", "threadId": "conv-alice", "count": 5},
                     key=("fetch", len(self.commands)))
        # The single worker may first finish the commands queued before these, each within its deadline.
        ahead = 1 + sum(1 for c in self.commands if c["bridge"] == len(self.bridges) - 1)
        qr = self.wait_for("QR code", lambda e: e[2].get("event") == "qr", 30 + COMMAND_DEADLINE_S * ahead,
                           since)[2]["url"]
        scanned = self.sim.post("/pair/scan", {"qr": qr})
        self.wait_for("paired", lambda e: e[2].get("event") == "paired", 30, since)
        self.current_session = scanned["browser_source_id"]
        self.final_sessions.add(self.current_session)

    def restart(self):
        self.bridge.kill()
        self.check_session_file()
        self.start_bridge()

    def do(self, action):
        kind = action["do"]
        if kind not in ("send", "fetch", "list", "take_over", "load_session"):
            self.note(f"step {json.dumps(action, ensure_ascii=False)}")
        if kind == "push":
            self.push(action["text"])
        elif kind == "send":
            self.command({"cmd": "send_text", "threadId": action["thread"], "body": f"send {action['cid']}",
                          "clientMsgId": action["cid"]}, key=("send", action["cid"]))
        elif kind == "send_file":
            self.command({"cmd": "send_attachment", "threadId": action["thread"], "path": self.attachment,
                          "fileName": "dot.png", "mime": "image/png", "clientMsgId": action["cid"]},
                         key=("send", action["cid"]))
        elif kind == "fetch":
            self.command({"cmd": "fetch_messages", "threadId": "conv-bob", "count": 10},
                         key=("fetch", len(self.commands)))
        elif kind == "list":
            self.command({"cmd": "list_conversations", "count": 10})
        elif kind == "cut":
            self.sim.post("/stream/cut")
        elif kind == "cut_at":
            self.sim.post("/stream/cut", {"at_byte": action["byte"]})
            if action["open"]:
                self.sim.post("/stream/cut")
        elif kind == "chunking":
            self.sim.post("/stream/chunking", {"mode": action["mode"]})
        elif kind == "heartbeat":
            self.sim.post("/stream/heartbeat", {"interval_ms": action["ms"]})
        elif kind == "fault":
            self.sim.post("/faults", {k: v for k, v in action.items() if k != "do"})
        elif kind == "silent":
            self.sim.post("/phone/silent", {"on": True})
            self.silent_left = action["steps"]
        elif kind == "delay":
            self.sim.post("/phone/delay", {"ms": action["ms"]})
        elif kind == "replay":
            own = [p for p in self.pushes if p[1] == self.current_session and p[2]]
            if len(own) >= action["back"]:
                _, session, ids = own[-action["back"]]
                self.sim.post("/phone/replay", {"session": session, "response_id": ids[0]}, ok=(200, 404))
        elif kind == "take_over":
            self.command({"cmd": "take_over"})
        elif kind == "load_session":
            if self.session_doc:
                self.command({"cmd": "load_session", "session": self.session_doc})
        elif kind == "kill":
            self.restart()
        elif kind == "unpair_pair":
            self.pair_again()
        else:
            raise ValueError(f"unknown step {kind}")

    def quiesce(self):
        """Ends every fault, then waits for the bridge to be connected and every pushed message there."""
        stopped = time.monotonic()
        for path, body in [("/faults/clear", {}), ("/phone/silent", {"on": False}), ("/phone/delay", {"ms": 0}),
                           ("/stream/heartbeat", {"interval_ms": 0}), ("/stream/chunking", {"mode": "whole"}),
                           ("/stream/cut", {"at_byte": 1 << 62})]:
            self.sim.post(path, body)
        # Every receive fault may have added one error in a row to the loop's back-off; the phone's
        # silence ends at the next ping; a few seconds more for the listing and the replays.
        errors = self.plan["receive_faults"] + 2
        bound = sum(BACKOFF_BASE_S + BACKOFF_STEP_S * e for e in range(1, errors + 1)) if errors else 0
        bound = min(bound, 90) + 20

        def connected_last(e):
            states = [x for x in self.events if x[1] == len(self.bridges) - 1 and x[2].get("event") == "state"]
            return bool(states) and states[-1][2].get("state") == "connected" and states[-1][0] >= stopped - 60

        def last_state():
            states = [x for x in self.events if x[1] == len(self.bridges) - 1 and x[2].get("event") == "state"]
            return states[-1][2].get("state") if states else None

        with self.cv:
            self.cv.wait_for(lambda: connected_last(None) and not self.missing(), bound)
            errored = last_state() == "error"
        if errored:
            # The error banner's "Reconnect" button, as the app offers it: a connection whose activation
            # failed stays in error until the user asks again.
            self.reconnects_after_error += 1
            self.command({"cmd": "take_over"})
            stopped = time.monotonic()
        with self.cv:
            self.cv.wait_for(lambda: connected_last(None) and not self.missing(), bound)
            # Commands taken before the faults stopped may still be waiting for a phone that was silent.
            latest = max([c["at"] + self.deadline(c) for c in self.commands] + [stopped + COMMAND_DEADLINE_S])
            self.cv.wait_for(lambda: not self.unanswered(), max(0, latest - time.monotonic()))
            # A stream that ends as the last answers arrive is reopened ("connecting", then "connected"):
            # judged again once it had the back-off's time, not at the instant between the two.
            if not self.cv.wait_for(lambda: connected_last(None), bound):
                states = [x[2] for x in self.events if x[2].get("event") == "state"][-3:]
                self.problem(f"not connected {bound} s after the faults stopped; last states {states}")
        self.settled_after = time.monotonic() - stopped

    def deadline(self, c):
        """The single worker runs one command at a time, each within its deadline: a command may wait for
        every command sent to the same bridge less than a deadline before it."""
        ahead = sum(1 for b, at in self.sent_at if b == c["bridge"] and c["at"] - COMMAND_DEADLINE_S < at < c["at"])
        return COMMAND_DEADLINE_S * (1 + ahead)

    def unanswered(self):
        last = len(self.bridges) - 1
        sends = {ev.get("clientMsgId") for _, b, ev in self.events if b == last and
                 (ev.get("event") in ("sent", "send_failed") or (ev.get("event") == "error" and ev.get("clientMsgId")))}
        fetched = sum(1 for _, b, ev in self.events if b == last and (ev.get("event") == "thread_messages" or (
            ev.get("event") == "error" and ev.get("cmd") == "fetch_messages")))
        mine = [c for c in self.commands if c["bridge"] == last]
        return (any(c["key"][0] == "send" and c["key"][1] not in sends for c in mine) or
                fetched < sum(1 for c in mine if c["cmd"] == "fetch_messages"))

    def missing(self):
        texts = self.live_and_old()
        return [t for t, session, _ in self.pushes if session in self.final_sessions and t not in texts[2]]

    def live_and_old(self):
        """Live messages counted by (bridge process, text); old ones by text; and every text seen."""
        live, old, seen = {}, {}, set()
        for _, b, ev in self.events:
            if ev.get("event") == "message":
                body = ev.get("message", {}).get("body", "")
                if ev.get("isOld"):
                    old[body] = old.get(body, 0) + 1
                else:
                    live[(b, body)] = live.get((b, body), 0) + 1
                seen.add(body)
        return live, old, seen

    def check(self):
        live, _, _ = self.live_and_old()
        pushed = {t for t, _, _ in self.pushes}
        for text in self.missing():
            self.problem(f"a pushed message never reached the app: {text!r}")
        # A bridge started afresh knows nothing of what its predecessor showed (the app's own store does):
        # the promise is per bridge process, across every client it makes.
        for (b, text), n in live.items():
            if text in pushed and n > 1:
                self.problem(f"a pushed message reached the app live {n} times from bridge {b}: {text!r}")

        answers = {}  # (bridge, key) -> [times]
        fetch_answers = {}
        for at, b, ev in self.events:
            kind = ev.get("event")
            if kind in ("sent", "send_failed") or (kind == "error" and ev.get("clientMsgId")):
                answers.setdefault((b, ("send", ev.get("clientMsgId"))), []).append(at)
            elif kind == "thread_messages" or (kind == "error" and ev.get("cmd") == "fetch_messages"):
                fetch_answers.setdefault(b, []).append(at)
        last_bridge = len(self.bridges) - 1
        fetches = {}
        for c in self.commands:
            if c["cmd"] == "fetch_messages":
                fetches.setdefault(c["bridge"], []).append(c)
                continue
            got = answers.get((c["bridge"], c["key"]), [])
            killed = c["bridge"] != last_bridge
            if len(got) > 1 or (not got and not killed):
                self.problem(f"{c['cmd']} {c['key'][1]} was answered {len(got)} times")
            elif got and got[0] - c["at"] > self.deadline(c):
                self.problem(f"{c['cmd']} {c['key'][1]} was answered after {got[0] - c['at']:.1f} s")
        for b, cmds in fetches.items():
            got = len(fetch_answers.get(b, []))
            if got > len(cmds) or (b == last_bridge and got != len(cmds)):
                self.problem(f"bridge {b} answered {got} of its {len(cmds)} fetches")

        stored = {}
        for conv in self.sim.get("/phone/store")["conversations"]:
            for m in conv.get("messages", []):
                if m.get("tmpID"):
                    stored[m["tmpID"]] = stored.get(m["tmpID"], 0) + 1
        sent = {ev.get("clientMsgId") for _, _, ev in self.events if ev.get("event") == "sent"}
        for c in self.commands:
            if c["cmd"] not in ("send_text", "send_attachment"):
                continue
            cid, n = c["key"][1], stored.get(c["key"][1], 0)
            if cid in sent and n != 1:
                self.problem(f"send {cid} was answered sent and stored {n} times")
            elif n > 1:
                self.problem(f"send {cid} was stored {n} times")

        for ev in (e[2] for e in self.events if e[2].get("event") == "_not_json"):
            self.problem(f"the bridge wrote a line that is not JSON: {ev['raw'][:120]!r}")
        findings = self.sim.get("/findings")
        if findings:
            with open(os.path.join(self.work, "findings.json"), "w") as f:
                json.dump({"findings": findings, "requests": [
                    {k: r.get(k) for k in ("index", "path", "decoded")} for r in self.sim.get("/requests")]}, f, indent=1)
            self.problem(f"the simulator found {len(findings)} faults in requests, first {findings[0]}")

    def go(self):
        self.sim = Sim(os.path.join(self.bin_dir, "brindlex-phone-sim"), open(os.path.join(self.work, "sim.log"), "wb"))
        try:
            provisioned = self.sim.post("/sessions", {"kind": "qr"})
            self.current_session = provisioned["browser_source_id"]
            self.final_sessions.add(self.current_session)
            watcher = None
            if self.plan["mode"] == "file":
                os.makedirs(os.path.dirname(self.session_path), mode=0o700)
                with open(self.session_path, "w") as f:
                    f.write(provisioned["document"])
                os.chmod(self.session_path, 0o600)
                watcher = threading.Thread(target=self._watch_session_file, daemon=True)
                watcher.start()
            else:
                self.session_doc = provisioned["document"]
            self.start_bridge()
            self.wait_for("first connection", lambda e: e[2].get("event") == "state" and
                          e[2].get("state") == "connected", 30)
            start = time.monotonic()
            for step in self.plan["steps"]:
                delay = start + step["at_s"] - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                if self.silent_left > 0:
                    self.silent_left -= 1
                    if self.silent_left == 0:
                        self.sim.post("/phone/silent", {"on": False})
                for action in step["actions"]:
                    self.do(action)
            self.quiesce()
            self.watching = False
            if watcher:
                watcher.join()
            self.check()
            for i, b in enumerate(self.bridges):
                report = b.sanitizer_report() if b.proc.poll() is not None or i == len(self.bridges) - 1 else None
                if report:
                    self.problem(f"bridge {i} reported {report} (see {b.stderr_path})")
            status = self.bridge.close()
            if status != 0:
                self.problem(f"the bridge exited with status {status} when its input closed")
            report = self.bridge.sanitizer_report()
            if report:
                self.problem(f"the last bridge reported {report}")
        finally:
            self.watching = False
            for b in self.bridges:
                if b.proc.poll() is None:
                    b.proc.kill()
            self.sim.stop()


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", required=True, help="the folder holding brindlex-rcs and brindlex-phone-sim")
    ap.add_argument("--seed", type=int, required=True)
    ap.add_argument("--steps", type=int, default=16)
    ap.add_argument("--roads", default="take_over,load_session,kill,unpair_pair",
                    help="the app roads the plan may take, comma-separated")
    ap.add_argument("--print-plan", action="store_true")
    ap.add_argument("--keep", action="store_true", help="keep the logs' folder when the run passes")
    args = ap.parse_args()
    plan = make_plan(args.seed, args.steps, [r for r in args.roads.split(",") if r])
    if args.print_plan:
        print(json.dumps(plan, indent=1, ensure_ascii=False))
    work = tempfile.mkdtemp(prefix=f"brindlex-faults-{args.seed}-")
    run = Run(plan, os.path.abspath(args.bin), work)
    started = time.monotonic()
    try:
        run.go()
    except RunFailed as e:
        run.problem(str(e))
    took = time.monotonic() - started
    replay = f"{os.path.relpath(os.path.join(here, 'fault_run.py'))} --bin {args.bin} --seed {args.seed}"
    if args.steps != 16 or args.roads != ap.get_default("roads"):
        replay += f" --steps {args.steps} --roads {args.roads}"
    summary = {"seed": args.seed, "mode": plan["mode"], "seconds": round(took, 1), "pushed": len(run.pushes),
               "commands": len(run.commands), "bridges": len(run.bridges),
               "reconnects_after_error": run.reconnects_after_error, "problems": run.problems}
    print(json.dumps(summary, ensure_ascii=False))
    if run.problems:
        if not args.print_plan:
            print(json.dumps(plan, ensure_ascii=False))
        print(f"seed {args.seed} FAILED; logs in {work}; replay: {replay}", file=sys.stderr)
        return 1
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
