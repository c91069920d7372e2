#!/usr/bin/env python3
"""A stand-in for brindlex-rcs that answers QR pairing with the code in FAKE_RCS_QR and nothing else,
so a test knows the exact text the terminal's drawing must decode to."""
import json
import os
import sys

def emit(event):
    sys.stdout.write(json.dumps(event, separators=(",", ":")) + "\n")
    sys.stdout.flush()

emit({"event": "state", "state": "unpaired", "message": "Scan QR code to enable Google Messages RCS"})
for line in sys.stdin:
    if json.loads(line).get("cmd") == "start_qr_pairing":
        emit({"event": "state", "state": "pairing", "message": "Open Google Messages → Device pairing → QR code scanner"})
        emit({"event": "qr", "url": os.environ["FAKE_RCS_QR"]})
