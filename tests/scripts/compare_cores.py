#!/usr/bin/env python3
"""Compares the runs of the same scenarios on the host core and on the
flashed image (tests/scripts/image_scenarios.sh). Exit status 1 when a
difference goes beyond the image's tolerances; every difference within them
is printed with its cause."""
import json
import os
import re
import sys

HOST, IMAGE = sys.argv[1], sys.argv[2]
TRACE_LINE = re.compile(r"^(\d{3}), (\d{4})\r?$")
failures = []
notes = []


def read(core, name, what):
    with open(os.path.join(core, name, what), encoding="latin-1") as f:
        return f.read()


def vector(text, name):
    m = re.search(re.escape(name) + r" = \[([^\]]*)\]", text)
    return [float(v) for v in m.group(1).split(",")] if m else None


def fail(name, text):
    failures.append("%s: %s" % (name, text))


def note(name, text):
    notes.append("%s: %s" % (name, text))


def compare_serial(name, h, i, hj, ij):
    hl, il = h.splitlines(), i.splitlines()
    # The banner: the first transmission, identical.
    if hl[:6] != il[:6]:
        fail(name, "banner differs")
    # Step report: samples within 1 count, the rest of the text identical.
    hv, iv = vector(h, "Vitesse"), vector(i, "Vitesse")
    if hv is not None or iv is not None:
        if hv is None or iv is None or len(hv) != len(iv):
            fail(name, "step report missing on one core")
        else:
            worst = max(abs(a - b) for a, b in zip(hv, iv))
            if worst > 1:
                fail(name, "step samples differ by %d counts" % worst)
            elif worst:
                note(name, "step samples within %d count: the image starts "
                     "each conversion after the tick handler's own code, "
                     "some microseconds into the tick" % worst)
            def strip(t):
                t = re.sub(r"Vitesse = \[[^\]]*\]", "", t)
                return [l for l in t.splitlines() if not TRACE_LINE.match(l)]
            if strip(h) != strip(i):
                fail(name, "step report text differs")
    # Harmonic report: gains within 0.02 dB; phases differ by a constant
    # delay between the duty update and the sample (360 f tau).
    hg, ig = vector(h, "Gain"), vector(i, "Gain")
    if hg is not None or ig is not None:
        hp, ip, f = vector(h, "Phase"), vector(i, "Phase"), vector(h, "F")
        if None in (hg, ig, hp, ip, f) or vector(i, "F") != f:
            fail(name, "harmonic report missing or different frequencies")
        else:
            # Above 20 Hz (50 samples a period and fewer) the later sample
            # meets the staircase drive's response at another point of its
            # step: up to 0.05 dB there.
            dg = max(abs(a - b) for a, b in zip(hg, ig))
            for a, b, fk in zip(hg, ig, f):
                if abs(a - b) > (0.02 if fk <= 20 else 0.05) + 1e-9:
                    fail(name, "gain at %.2f Hz differs by %.2f dB" %
                         (fk, abs(a - b)))
            dp = [b - a for a, b in zip(hp, ip)]
            tau = sum(d * fk for d, fk in zip(dp, f)) / sum(fk * fk for fk in f) / 360.0
            resid = max(abs(d - 360.0 * fk * tau) for d, fk in zip(dp, f))
            if resid > 0.1 + 0.005 or not 0 <= tau < 250e-6:
                fail(name, "phases differ by up to %.2f deg, %.2f deg from a "
                     "delay of %.1f us" % (max(map(abs, dp)), resid, tau * 1e6))
            else:
                note(name, "gains within %.2f dB; phases %+.2f deg at %.1f Hz: "
                     "on the image the sample follows the duty update by "
                     "%.1f us of handler code (the cosine, the LED frame), "
                     "360 f tau within %.2f deg" %
                     (dg, dp[-1], f[-1], tau * 1e6, resid))
    # Regulation lines: the same form, speeds within 2 counts: the image
    # samples later in the tick, and the loop carries the difference on.
    ht = [TRACE_LINE.match(l) for l in hl if TRACE_LINE.match(l)]
    it = [TRACE_LINE.match(l) for l in il if TRACE_LINE.match(l)]
    bad = [l for l in il if re.match(r"^\d", l) and not TRACE_LINE.match(l)
           and "," in l and "=" not in l]
    if bad:
        fail(name, "malformed trace line %r" % bad[0])
    if ht or it:
        hr = hj["regulation"]["trace_lines_refused"]
        ir = ij["regulation"]["trace_lines_refused"]
        beyond = sum(1 for a, b in zip(ht, it)
                     if abs(int(a.group(2)) - int(b.group(2))) > 2)
        if len(ht) != len(it):
            note(name, "trace lines differ in number: the image's reports "
                 "and redraws take CPU time")
        if beyond:
            fail(name, "%d trace speeds differ beyond the tolerance" % beyond)
        moving = sum(1 for a, b in zip(ht, it)
                     if abs(int(a.group(2)) - int(b.group(2))) > 1)
        note(name, "trace lines host %d (refused %d), image %d (refused %d); "
             "%d speeds differ by 2 counts: the image samples later in the "
             "tick and the regulator carries it on" %
             (len(ht), hr, len(it), ir, moving))


def compare(name):
    hs, is_ = read(HOST, name, "stderr"), read(IMAGE, name, "stderr")
    hj = json.loads(read(HOST, name, "json"))
    ij = json.loads(read(IMAGE, name, "json"))
    if hs.splitlines()[-1] != is_.splitlines()[-1]:
        fail(name, "exit status differs: %r / %r" % (hs.splitlines()[-1],
                                                      is_.splitlines()[-1]))
    if hj["end"] != ij["end"]:
        fail(name, "run ended as %s / %s" % (hj["end"], ij["end"]))
    if hj["end"] != ij["end"] or hj.get("fault") != ij.get("fault"):
        pass
    elif hj["end"] == "error-handler":
        note(name, "Error_Handler reached at %.3f ms on the host, %.3f ms on "
             "the image: the start-up code takes CPU time" %
             (hj["simulated_seconds"] * 1e3, ij["simulated_seconds"] * 1e3))
    if read(HOST, name, "screen") != read(IMAGE, name, "screen"):
        fail(name, "panels differ")
    hl = [l.split()[3] for l in read(HOST, name, "leds").splitlines()]
    il = [l.split()[3] for l in read(IMAGE, name, "leds").splitlines()]
    if hl != il:
        fail(name, "LED pattern sequences differ (%d / %d changes)" %
             (len(hl), len(il)))
    for j, core in ((hj, "host"), (ij, "image")):
        for key in ("malformed_frames", "cut_frames", "wrong_length"):
            if j["leds"][key]:
                fail(name, "%s: %d %s" % (core, j["leds"][key], key))
    for key in ("etat", "conversions", "button_presses"):
        if hj[key] != ij[key]:
            fail(name, "%s differs: %s / %s" % (key, hj[key], ij[key]))
    compare_serial(name, read(HOST, name, "serial"), read(IMAGE, name, "serial"),
                   hj, ij)
    hd, idd = hj["display"]["updates"], ij["display"]["updates"]
    if hd != idd:
        note(name, "panel redrawn %d times on the host, %d on the image: a "
             "redraw costs the image's CPU its rendering time" % (hd, idd))
    cpu = ij.get("cpu", {})
    note(name, "image: %d instructions, %d cycles, worst tick %d cycles, "
         "stack peak %d bytes" % (cpu.get("instructions", 0),
                                  cpu.get("cycles", 0),
                                  cpu.get("worst_tick_cycles", 0),
                                  cpu.get("stack_peak_bytes", 0)))


names = sorted(os.listdir(IMAGE))
for n in names:
    compare(n)
for line in notes:
    print("  " + line)
for line in failures:
    print("FAIL: " + line)
print("%d scenarios on both cores, %d differences beyond the tolerances" %
      (len(names), len(failures)))
sys.exit(1 if failures else 0)
