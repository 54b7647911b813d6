#!/usr/bin/env python3
"""Writes a long capture for benchmarks/identify_long.sh: the regulation
lines of a bench log, their last hundred (the settled regulation) repeated
in whole lines until the file has the size asked for, then the log's
reports; or, with "reports", the log's reports alone repeated (a session
of thousands of tests).
Usage: long_log.py BENCH.log OUT.log MEGABYTES [reports]"""
import re
import sys

text = open(sys.argv[1], "rb").read()
size = int(float(sys.argv[3]) * 1e6)
trace = re.compile(rb"[01]\d\d, [0-4]\d\d\d\r\n")
lines = trace.findall(text)
reports = trace.sub(b"", text)
settled = b"".join(lines[-100:])
if sys.argv[4:] == ["reports"]:
    with open(sys.argv[2], "wb") as out:
        out.write(reports * max(1, size // len(reports)))
    sys.exit(0)
with open(sys.argv[2], "wb") as out:
    out.write(b"".join(lines))
    left = size - len(reports) - sum(map(len, lines))
    block = settled * 1000
    while left >= len(block):
        out.write(block)
        left -= len(block)
    out.write(settled * (left // len(settled)))
    out.write(reports)
