#!/usr/bin/env python3
"""The bench against terminals that misbehave, as a user's own would.

- a terminal on --pty that closes during a regulation: the run goes on to
  its end, says how many bytes the terminal missed, and the JSON counts them;
- one that holds the port open but stops reading: the same, once the bytes
  have waited --pty-wait;
- the progress line of a long run: on standard error when it is a terminal
  (a pseudo-terminal here), nothing at all when it is a file.
"""
import json
import os
import pty
import re
import subprocess
import sys
import tempfile
import time

SIM = sys.argv[1]
WORK = tempfile.mkdtemp()
failures = []


def check(ok, what):
    print(("ok: " if ok else "FAIL: ") + what)
    if not ok:
        failures.append(what)


def start_on_pty(tag, pty_wait, script, extra=()):
    """Starts the bench on a pseudo-terminal; returns it and the path."""
    err = open(os.path.join(WORK, tag + ".err"), "w+")
    args = [SIM, "--pty", "--pty-wait", str(pty_wait), "-e", script,
            "--json", os.path.join(WORK, tag + ".json"), *extra]
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=err)
    deadline = time.time() + 10
    path = None
    while time.time() < deadline and path is None:
        err.seek(0)
        m = re.search(r"serial link on (/dev/\S+)", err.read())
        path = m.group(1) if m else None
        time.sleep(0.05)
    if path is None:
        proc.kill()
        sys.exit("FAIL: no pseudo-terminal path printed")
    return proc, err, path


def read_some(fd, count, seconds):
    got = b""
    deadline = time.time() + seconds
    while len(got) < count and time.time() < deadline:
        try:
            got += os.read(fd, 4096)
        except BlockingIOError:
            time.sleep(0.01)
    return got


def finish(tag, proc, err, seconds):
    try:
        rc = proc.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return None, "", {}
    err.seek(0)
    with open(os.path.join(WORK, tag + ".json")) as f:
        return rc, err.read(), json.load(f)


REGULATION = "wait 800ms; press regul; wait 3s; press regul; wait 10ms"


def terminal_that_closes():
    # Paced, so that the terminal leaves while the trace streams.
    proc, err, path = start_on_pty("closes", 2, REGULATION,
                                   ["--realtime", "2"])
    fd = os.open(path, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
    first = read_some(fd, 2000, 10)
    os.close(fd)
    rc, said, j = finish("closes", proc, err, 30)
    check(rc == 0, "a terminal that closes mid-run: the run ends, status 0 "
          f"(got {rc})")
    check(b"Karsolen" in first and b", 0" in first,
          "it had received the banner and trace lines before closing")
    dropped = j.get("pty", {}).get("bytes_dropped", 0)
    check(dropped > 10000, f"the JSON counts the bytes it missed ({dropped})")
    check(f"missed {dropped} bytes" in said,
          "the end says how many bytes the terminal missed: " + said.strip())
    check(j.get("end") == "script-done", "the script ran to its end")


def terminal_that_stops_reading():
    proc, err, path = start_on_pty("stops", 1, REGULATION)
    fd = os.open(path, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
    first = read_some(fd, 129, 10)
    started = time.time()
    # Holds the port, reads nothing more.
    rc, said, j = finish("stops", proc, err, 60)
    took = time.time() - started
    os.close(fd)
    check(rc == 0, f"a terminal that stops reading: status 0 (got {rc})")
    check(b"Karsolen" in first, "it had received the banner")
    dropped = j.get("pty", {}).get("bytes_dropped", 0)
    sent = j.get("serial", {}).get("bytes", 0)
    # How much the kernel takes before the reader's buffers are full
    # depends on its scheduling; some must be dropped, never all.
    check(0 < dropped < sent,
          f"bytes beyond what the link holds are dropped ({dropped} of {sent})")
    check(f"missed {dropped} bytes" in said and "1 s" in said,
          "the end says so, with the wait: " + said.strip())
    # The run waits --pty-wait once when the link fills, then drops at
    # once; and --pty-wait again at the end for the terminal to read.
    check(took < 10, f"the bench did not wait for the reader ({took:.1f} s)")


def progress_line():
    long_run = [SIM, "--until", "30s", "--realtime", "20"]
    master, slave = pty.openpty()
    proc = subprocess.Popen(long_run, stdout=subprocess.DEVNULL,
                            stderr=slave)
    os.close(slave)
    shown = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:  # the slave side closed with the run
            break
        if not chunk:
            break
        shown += chunk
    rc = proc.wait(timeout=30)
    os.close(master)
    text = shown.decode(errors="replace")
    check(rc == 0, f"a long run on a terminal: status 0 (got {rc})")
    m = re.findall(r"bench (\d+\.\d) s of 30\.0 s, x(\d+) real time, "
                   r"(\d+) s left", text)
    check(len(m) >= 3, f"progress drawn on the terminal ({len(m)} times)")
    if m:
        times = [float(t) for t, _, _ in m]
        check(times == sorted(times) and 0 < times[-1] <= 30,
              "bench time goes forward within the total")
        check(all(10 <= int(x) <= 30 for _, x, _ in m[1:]),
              "the speed is the pacing's (x20): " +
              ", ".join(x for _, x, _ in m))
    check(text.endswith("\r\x1b[K"), "the line is cleared at the end")

    to_file = os.path.join(WORK, "progress.err")
    with open(to_file, "w") as err:
        rc = subprocess.run(long_run[:3] + ["--realtime", "40"],
                            stdout=subprocess.DEVNULL, stderr=err).returncode
    with open(to_file, "rb") as f:
        written = f.read()
    check(rc == 0 and written == b"",
          f"nothing on standard error when it is a file ({written[:60]!r})")


terminal_that_closes()
terminal_that_stops_reading()
progress_line()
if failures:
    print(f"{len(failures)} check(s) failed; work files in {WORK}")
    sys.exit(1)
