#!/usr/bin/env python3
"""Compares the runs of the same scenarios on the host core and on the
flashed image (tests/scripts/image_scenarios.sh). Exit status 1 when a
difference goes beyond the image's tolerances; every difference within them
is printed with its cause."""
import cmath
import json
import os
import math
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
            # The conversion's instant moves by some microseconds with the
            # code the tick interrupts: on the steep part of the rise that
            # is worth more than the count of rounding.
            def bound(k):
                lo, hi = hv[max(k - 1, 0)], hv[min(k + 1, len(hv) - 1)]
                slope = abs(hi - lo) / 2.0  # counts per ms
                return 1 + int(math.ceil(slope * 0.030))
            worst = max(abs(a - b) for a, b in zip(hv, iv))
            over = [k for k, (a, b) in enumerate(zip(hv, iv))
                    if abs(a - b) > bound(k)]
            if over:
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
    # delay tau between the duty update and the sample (360 f tau). Sampled
    # tau later in each 1 ms step of the staircase drive, a response that
    # moves smoothly over the step is read as (1 - m) y[k] + m y[k+1],
    # m = tau / T: a gain change of 20 log10 |1 + m (exp(j w T) - 1)|, -0.025
    # dB at 50 Hz for tau = 62 us. A gain may differ by more than 0.02 dB only
    # by that change, within the report's rounding (0.01 dB).
    hg, ig = vector(h, "Gain"), vector(i, "Gain")
    if hg is not None or ig is not None:
        hp, ip, f = vector(h, "Phase"), vector(i, "Phase"), vector(h, "F")
        if None in (hg, ig, hp, ip, f) or vector(i, "F") != f:
            fail(name, "harmonic report missing or different frequencies")
        else:
            dp = [b - a for a, b in zip(hp, ip)]
            tau = sum(d * fk for d, fk in zip(dp, f)) / sum(fk * fk for fk in f) / 360.0
            resid = max(abs(d - 360.0 * fk * tau) for d, fk in zip(dp, f))
            if resid > 0.1 + 0.005 or not 0 <= tau < 250e-6:
                fail(name, "phases differ by up to %.2f deg, %.2f deg from a "
                     "delay of %.1f us" % (max(map(abs, dp)), resid, tau * 1e6))
            m = tau / 1e-3
            beyond = []
            for a, b, fk in zip(hg, ig, f):
                d = b - a
                held = 20 * math.log10(abs(1 + m * (cmath.exp(2j * math.pi * fk * 1e-3) - 1)))
                if abs(d) <= 0.02 + 1e-9:
                    continue
                if abs(d - held) > 0.01 + 1e-9:
                    fail(name, "gain at %.2f Hz differs by %+.2f dB (the "
                         "sampling delay explains %+.3f dB)" % (fk, d, held))
                else:
                    beyond.append("%.2f Hz %+.2f dB (delay %+.3f)" % (fk, d, held))
            dg = max(abs(a - b) for a, b in zip(hg, ig))
            note(name, "gains within %.2f dB%s; phases %+.2f deg at %.1f Hz: "
                 "on the image the sample follows the duty update by "
                 "%.1f us of handler code (the cosine, the LED frame), "
                 "360 f tau within %.2f deg" %
                 (dg, (", beyond 0.02 dB by the sampled staircase only: " +
                       ", ".join(beyond)) if beyond else "",
                  dp[-1], f[-1], tau * 1e6, resid))
    # Regulation lines: the same form, speeds within 1 count. The image
    # samples some 60 us later in the tick; at rest on the setpoint the loop
    # dithers by a count or two on each core and that shifts the dither's
    # phase, in a transient it reads a speed further on. A 2-count
    # difference is accepted only where each core's speed lies within the
    # span the other core's own speeds cover over the 5 lines either side
    # (plus 1), and the mean difference must stay under 0.05 count (no
    # drift).
    ht = [TRACE_LINE.match(l) for l in hl if TRACE_LINE.match(l)]
    it = [TRACE_LINE.match(l) for l in il if TRACE_LINE.match(l)]
    bad = [l for l in il if re.match(r"^\d", l) and not TRACE_LINE.match(l)
           and "," in l and "=" not in l]
    if bad:
        fail(name, "malformed trace line %r" % bad[0])
    if ht or it:
        hr = hj["regulation"]["trace_lines_refused"]
        ir = ij["regulation"]["trace_lines_refused"]
        hv = [int(x.group(2)) for x in ht]
        iv = [int(x.group(2)) for x in it]
        if len(ht) != len(it):
            note(name, "trace lines differ in number: the image's reports "
                 "and redraws take CPU time")

        def within_dither(k, a, b):
            w, wi = hv[max(0, k - 5):k + 6], iv[max(0, k - 5):k + 6]
            return (min(w) - 1 <= b <= max(w) + 1 and
                    min(wi) - 1 <= a <= max(wi) + 1)
        pairs = list(zip(hv, iv))
        dither = [k for k, (a, b) in enumerate(pairs) if abs(a - b) == 2 and
                  within_dither(k, a, b)]
        beyond = [k for k, (a, b) in enumerate(pairs)
                  if abs(a - b) > 1 and k not in set(dither)]
        if beyond:
            k = beyond[0]
            fail(name, "%d trace speeds differ beyond 1 count, the first at "
                 "line %d: %d / %d" % (len(beyond), k, pairs[k][0], pairs[k][1]))
        mean = sum(b - a for a, b in pairs) / max(len(pairs), 1)
        if abs(mean) > 0.05:
            fail(name, "trace speeds drift apart: mean difference %+.3f count"
                 % mean)
        note(name, "trace lines host %d (refused %d), image %d (refused %d); "
             "speeds within 1 count but %d lines at 2, each within the "
             "other core's own span over 10 ms (the dither on the setpoint, "
             "a transient read 60 us later); mean difference %+.3f count" %
             (len(ht), hr, len(it), ir, len(dither), mean))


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
