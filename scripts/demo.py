#!/usr/bin/env python3
"""A walk through Brindlex from pairing to unpairing, against the simulated service and phone.

Starts brindlex-phone-sim, starts brindlex-rcs against it with a session file in a temporary folder, and
drives the bridge the way a desktop app does: pairs by QR code (the simulated phone scans the code the
bridge shows), lists conversations, fetches a thread, sends a text and an image, receives a message and a
reaction the phone pushes, downloads the image back, and unpairs. It prints the conversation as it goes
(--raw prints the bridge's JSON lines instead) and ends with status 0, or with a message and status 1 at
the first step that goes wrong.
"""

import argparse
import base64
import datetime
import json
import os
import queue
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
import zlib

STEP_TIMEOUT_S = 30


class DemoFailed(Exception):
    pass


def tiny_png():
    """A 2x2 PNG made here, so the demo needs no image file of its own."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\x00" + bytes([200, 40, 40]) * 2 for _ in range(2))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 2, 2, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


class Simulator:
    def __init__(self, binary, log):
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log)
        line = self.proc.stdout.readline()
        if not line:
            raise DemoFailed("brindlex-phone-sim did not start (see its log)")
        first = json.loads(line)
        self.account, self.relay = first["account"], first["relay"]
        self._control, self._token = first["control"], first["token"]

    def post(self, path, body):
        request = urllib.request.Request(self._control + path, data=json.dumps(body).encode(), method="POST",
                                         headers={"X-Sim-Token": self._token, "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=STEP_TIMEOUT_S) as answer:
                return json.load(answer)
        except urllib.error.HTTPError as e:
            raise DemoFailed(f"the simulator refused {path}: {e.code} {e.read().decode(errors='replace')}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Bridge:
    """brindlex-rcs over pipes: commands in, events read on a thread and handed out in order."""

    def __init__(self, binary, session_path, sim, log, show):
        env = dict(os.environ, BRINDLEX_ACCOUNT_API_BASE=sim.account, BRINDLEX_RELAY_API_BASE=sim.relay)
        self.proc = subprocess.Popen([binary, "-session", session_path], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=log, env=env)
        self._events = queue.Queue()
        self._seen = []
        self._show = show
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self._events.put(line)
        self._events.put(None)

    def send(self, cmd):
        line = json.dumps(cmd, ensure_ascii=False, separators=(",", ":"))
        self._show.command(line)
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def mark(self):
        """A place in the events read so far, for an answer that may come before the event sought."""
        return len(self._seen)

    def expect(self, what, match, since=None):
        """Events until one matches, looking first at those read after `since`; an error event or the
        end of the bridge's output fails the step."""
        if since is not None:
            for event in self._seen[since:]:
                if match(event):
                    return event
        deadline = time.monotonic() + STEP_TIMEOUT_S
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise DemoFailed(f"no {what} within {STEP_TIMEOUT_S} s")
            try:
                line = self._events.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise DemoFailed(f"brindlex-rcs ended while waiting for {what} (status {self.proc.wait()})")
            event = json.loads(line)
            self._seen.append(event)
            self._show.event(line.decode().rstrip("\n"), event)
            if event.get("event") in ("error", "send_failed", "media_error"):
                raise DemoFailed(f"waiting for {what}, the bridge answered {event.get('event')}: "
                                 f"{event.get('message') or event.get('error') or ''}")
            if match(event):
                return event

    def close(self):
        self.proc.stdin.close()
        return self.proc.wait(timeout=STEP_TIMEOUT_S)


class Show:
    """Prints what happens: readable lines, or the bridge's JSON lines with --raw."""

    def __init__(self, raw, brindlex=None):
        self.raw = raw
        self.names = {}
        self.brindlex = brindlex

    def step(self, text):
        if not self.raw:
            print(f"\n== {text}")

    def note(self, text):
        if not self.raw:
            print(f"   {text}")

    def command(self, line):
        if self.raw:
            print(f"→ {line}")

    def event(self, line, event):
        if self.raw:
            print(f"← {line}")
            return
        kind = event.get("event")
        if kind == "state":
            print(f"   [{event.get('state')}] {event.get('message')}")
        elif kind == "qr":
            self.qr(event.get("url", ""))
        elif kind == "paired":
            print("   paired with the phone")
        elif kind == "conversations":
            for thread in event.get("threads", []):
                self.names[thread.get("threadId")] = thread.get("name")
                unread = "  (unread)" if thread.get("unreadCount") else ""
                print(f"   {thread.get('name') or thread.get('address'):<12} {thread.get('snippet')}{unread}")
        elif kind == "thread_messages":
            for message in event.get("messages", []):
                self.message(message)
        elif kind == "message":
            self.message(event.get("message", {}), prefix="new " if not event.get("isOld") else "")
        elif kind == "sent":
            print(f"   sent ({event.get('clientMsgId')})")
        elif kind == "media":
            print(f"   media: {len(base64.b64decode(event.get('imageB64', '')))} bytes, decrypted and verified")

    def qr(self, url):
        """Draws the code in the terminal as `brindlex pair` does, then the simulated phone scans it."""
        if self.brindlex and os.path.exists(self.brindlex):
            drawn = subprocess.run([self.brindlex, "qr"], input=url.encode(), stdout=subprocess.PIPE)
            if drawn.returncode == 0:
                sys.stdout.write(drawn.stdout.decode())
                print("   the QR code as brindlex draws it; the simulated phone scans it now")
                return
        print("   QR code ready (a real app shows it; the simulated phone scans it)")

    def message(self, message, prefix=""):
        when = datetime.datetime.fromtimestamp(message.get("dateMs", 0) / 1000).strftime("%H:%M")
        who = "me" if message.get("outgoing") else (message.get("sender") or "?")
        text = message.get("body") or ""
        for attachment in message.get("attachments", []):
            text += f" [{attachment.get('mime')} {attachment.get('name') or ''}, {attachment.get('sizeBytes')} bytes]"
        reactions = " ".join(f"{r.get('emoji')}×{r.get('count')}" for r in message.get("reactions", []))
        print(f"   {prefix}{when} {who}: {text.strip()}" + (f"   {reactions}" if reactions else ""))


def is_event(kind, **fields):
    return lambda e: e.get("event") == kind and all(e.get(k) == v for k, v in fields.items())


def run(bin_dir, show, work):
    sim_log = open(os.path.join(work, "sim.log"), "wb")
    rcs_log = open(os.path.join(work, "rcs.log"), "wb")
    sim = Simulator(os.path.join(bin_dir, "brindlex-phone-sim"), sim_log)
    bridge = None
    try:
        session = os.path.join(work, "session", "rcs_session.json")
        bridge = Bridge(os.path.join(bin_dir, "brindlex-rcs"), session, sim, rcs_log, show)

        show.step("Start: no session stored yet")
        bridge.expect("the unpaired state", is_event("state", state="unpaired"))

        show.step("Pair by QR code")
        bridge.send({"cmd": "start_qr_pairing"})
        qr = bridge.expect("the QR code", is_event("qr"))
        sim.post("/pair/scan", {"qr": qr["url"]})
        bridge.expect("the pairing", is_event("paired"))
        bridge.expect("the connection", is_event("state", state="connected"))
        if not os.path.exists(session):
            raise DemoFailed("the session was not saved")
        show.note(f"session saved with mode {oct(os.stat(session).st_mode & 0o777)}")

        show.step("Conversations (listed by the bridge shortly after connecting)")
        bridge.expect("the conversation list", is_event("conversations"))

        show.step("The thread with Alice")
        bridge.send({"cmd": "fetch_messages", "threadId": "conv-alice"})
        bridge.expect("the thread", is_event("thread_messages", threadId="conv-alice"))

        show.step("Send a text")
        bridge.send({"cmd": "send_text", "threadId": "conv-alice", "body": "Running five minutes late",
                     "clientMsgId": "demo-text"})
        bridge.expect("the text's answer", is_event("sent", clientMsgId="demo-text"))

        show.step("Send an image")
        image = os.path.join(work, "dot.png")
        png = tiny_png()
        with open(image, "wb") as f:
            f.write(png)
        before = bridge.mark()
        bridge.send({"cmd": "send_image", "threadId": "conv-alice", "path": image, "clientMsgId": "demo-image"})
        bridge.expect("the image's answer", is_event("sent", clientMsgId="demo-image"))
        # The phone reports the stored message too, before or after the answer.
        echoed = bridge.expect("the image back from the phone",
                               lambda e: e.get("event") == "message" and e["message"].get("attachments"), since=before)
        attachment = echoed["message"]["attachments"][0]

        show.step("Alice answers, then reacts")
        sim.post("/phone/push", {"kind": "message", "conversation_id": "conv-alice", "participant_id": "p-alice",
                                 "text": "No problem, see you soon"})
        incoming = bridge.expect("Alice's message",
                                 lambda e: e.get("event") == "message" and not e["message"].get("outgoing"))
        sim.post("/phone/push", {"kind": "reaction", "message_id": incoming["message"]["id"],
                                 "participant_id": "p-alice", "emoji": "👍"})
        bridge.expect("the reaction", lambda e: e.get("event") == "message" and e["message"].get("reactions"))

        show.step("Download the image again")
        bridge.send({"cmd": "download_media", "partId": attachment["partId"], "mediaId": attachment["mediaId"],
                     "keyB64": attachment["keyB64"]})
        media = bridge.expect("the image's bytes", is_event("media"))
        if base64.b64decode(media["imageB64"]) != png:
            raise DemoFailed("the downloaded image differs from the one sent")
        show.note("same bytes as sent")

        show.step("Unpair")
        bridge.send({"cmd": "unpair"})
        bridge.expect("the unpaired state", is_event("state", state="unpaired"))
        if os.path.exists(session):
            raise DemoFailed("the session file is still there after unpairing")
        show.note("session forgotten")

        status = bridge.close()
        bridge = None
        if status != 0:
            raise DemoFailed(f"brindlex-rcs ended with status {status}")
    finally:
        if bridge is not None and bridge.proc.poll() is None:
            bridge.proc.kill()
            bridge.proc.wait()
        sim.stop()
        sim_log.close()
        rcs_log.close()


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", default=os.path.join(here, "..", "build", "bin"),
                        help="folder holding brindlex-rcs, brindlex-phone-sim and brindlex (default: build/bin)")
    parser.add_argument("--raw", action="store_true", help="print the bridge's JSON lines instead")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder with the programs' logs")
    args = parser.parse_args()

    show = Show(args.raw, os.path.join(args.bin, "brindlex"))
    work = tempfile.mkdtemp(prefix="brindlex-demo-")
    try:
        run(args.bin, show, work)
    except (DemoFailed, OSError, ValueError, KeyError) as e:
        print(f"\ndemo failed: {e}\n(the programs' logs are in {work})", file=sys.stderr)
        return 1
    if args.keep:
        print(f"\nlogs kept in {work}")
    else:
        shutil.rmtree(work, ignore_errors=True)
    if not args.raw:
        print("\ndemo finished: paired, talked, downloaded, unpaired")
    return 0


if __name__ == "__main__":
    sys.exit(main())
