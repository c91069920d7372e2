#!/usr/bin/env python3
"""Checks every line of a file against the line protocol's schema, as events written by the bridge.

Usage: validate_lines.py SCHEMA LINES. Exits 0 when each line is one JSON object with "event" that the
schema accepts; otherwise prints each fault (line number, where in the object, why) and exits 1.
"""
import json
import sys

from jsonschema import Draft202012Validator


def main():
    schema = json.load(open(sys.argv[1], encoding="utf-8"))
    Draft202012Validator.check_schema(schema)
    validator = Draft202012Validator(schema)
    faults = 0
    with open(sys.argv[2], encoding="utf-8") as lines:
        for number, line in enumerate(lines, 1):
            try:
                value = json.loads(line)
            except ValueError as e:
                print(f"line {number}: not JSON ({e})")
                faults += 1
                continue
            if not isinstance(value, dict) or "event" not in value:
                print(f"line {number}: not an event object")
                faults += 1
                continue
            for error in validator.iter_errors(value):
                where = "/".join(str(p) for p in error.absolute_path) or "(the event)"
                print(f"line {number} ({value.get('event')}): {where}: {error.message[:300]}")
                faults += 1
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
