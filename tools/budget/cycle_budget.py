#!/usr/bin/env python3
"""Cycle budget of the 1 ms tick, measured on an emulated Cortex-M4F.

Runs the cycle-budget image (benchmarks/qemu) under qemu-system-arm with the
instruction-count plugin, pairs the image's region labels with the plugin's
counts, turns instructions into estimated core cycles and prints, for each
kind of tick, the share of the 8000-cycle tick. Exit status 1 when a tick
does not fit in the tick (CPU work plus the wire time of its transfers), 2
when the run itself failed.

Cycle model (Cortex-M4F, flash at zero wait states):
  - ordinary instructions: 1.6 (low) to 2.1 (high) cycles each;
  - VDIV.F32 / VSQRT.F32: 14 cycles; SDIV / UDIV: 2 (low) to 12 (high);
  - each handler taken: entry 12 + exit 10 cycles, plus 17 + 17 for the
    floating-point context (S0-S15, FPSCR) stacked and restored.
The budget check and the goals use the high estimate.
"""
import argparse
import bisect
import os
import re
import subprocess
import sys
import tempfile
from collections import Counter, OrderedDict

from footprint import component, input_sections
from symbols import plain_name

CORE_HZ = 8_000_000
TICK_CYCLES = 8000
CPI_LOW, CPI_HIGH = 1.6, 2.1
FDIV_CYCLES = 14
IDIV_LOW, IDIV_HIGH = 2, 12
EXCEPTION_CYCLES = 12 + 10 + 17 + 17
GOAL_SHARE = 0.25
COUNT_CHECK = (101, 2, 2)  # benchmarks/qemu/count_check.cpp
STACK_BYTES = 1536

# Wire time of the transfers each kind of tick makes (the image's links
# finish at once, so the CPU work above leaves it out).
SPI_FRAME_US = 3 * 8 / 4.0  # three bytes at 4 MHz
TRACE_LINE_US = 11 * 10 / 228_571 * 1e6  # 11 characters, 8N1, 8 MHz / 35
WIRE_US = {
    "step": 0.0,
    "harmonic": 0.0,
    "harmonic-ordinary": SPI_FRAME_US,
    "harmonic-closing": SPI_FRAME_US,
    "regulation": SPI_FRAME_US + TRACE_LINE_US,
}


def symbol_addresses(nm, elf, names):
    out = subprocess.run([nm, elf], check=True, capture_output=True, text=True).stdout
    found = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] in names:
            found[parts[2]] = int(parts[0], 16) & ~1
    missing = [n for n in names if n not in found]
    if missing:
        raise SystemExit("cycle_budget: %s lacks %s" % (elf, ", ".join(missing)))
    return found


def run_image(args):
    syms = symbol_addresses(args.nm, args.elf, [
        "budget_region_begin", "budget_region_end",
        "__budget_driver_start", "__budget_driver_end", "__budget_code_end"])
    with tempfile.TemporaryDirectory() as work:
        regions_file = os.path.join(work, "regions.txt")
        plugin = "%s,begin=%#x,end=%#x,skip_lo=%#x,skip_hi=%#x,code_hi=%#x,out=%s" % (
            args.plugin, syms["budget_region_begin"], syms["budget_region_end"],
            syms["__budget_driver_start"], syms["__budget_driver_end"],
            syms["__budget_code_end"], regions_file)
        cmd = [args.qemu, "-M", "mps2-an386", "-nographic", "-monitor", "none",
               "-serial", "none", "-semihosting-config", "enable=on,target=native",
               "-icount", "shift=0", "-kernel", args.elf, "-plugin", plugin]
        try:
            # Semihosting output arrives on QEMU's standard error.
            run = subprocess.run(cmd, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True,
                                 timeout=args.timeout)
        except subprocess.TimeoutExpired:
            print("FAIL: the image did not finish in %d s (a wait in the set-up "
                  "or a handler never ends over RAM registers)" % args.timeout)
            sys.exit(2)
        lines = run.stdout.splitlines()
        if run.returncode != 0 or "budget image: done" not in lines:
            print("FAIL: the budget image stopped (status %d)" % run.returncode)
            print("\n".join(lines[-10:]))
            sys.exit(2)
        counts = []
        profiles = []
        with open(regions_file) as f:
            for line in f:
                w = line.split()
                if w[0] == "region":
                    counts.append((int(w[3]), int(w[5]), int(w[7])))
                    profiles.append(Counter())
                else:  # "pc REGION ADDR COUNT"
                    profiles[int(w[1])][int(w[2], 16)] += int(w[3])
    return lines, counts, profiles




class Functions:
    """Maps code addresses of the image to the functions of its symbol table,
    and knows which instructions are long divides."""

    def __init__(self, nm, objdump, elf, map_path):
        out = subprocess.run([nm, "-S", "-C", "--defined-only", elf], check=True,
                             capture_output=True, text=True).stdout
        spans = []
        for line in out.splitlines():
            m = re.match(r"^([0-9a-f]+) ([0-9a-f]+) [tTwW] (.+)$", line)
            if m:
                spans.append((int(m.group(1), 16) & ~1, int(m.group(2), 16),
                              plain_name(m.group(3))))
        spans.sort()
        self.starts = [a for a, _, _ in spans]
        self.spans = spans
        self.parts = sorted((addr, size, component(path))
                            for section, _, addr, size, path in input_sections(map_path)
                            if section == ".text")
        self.part_starts = [a for a, _, _ in self.parts]
        self.fdiv, self.idiv = set(), set()
        dis = subprocess.run([objdump, "-d", "--no-show-raw-insn", "-j", ".text", elf],
                             check=True, capture_output=True, text=True).stdout
        for line in dis.splitlines():
            m = re.match(r"^\s*([0-9a-f]+):\s+(\S+)", line)
            if not m:
                continue
            mnem = m.group(2).split(".")[0]
            if mnem in ("vdiv", "vsqrt"):
                self.fdiv.add(int(m.group(1), 16))
            elif mnem in ("sdiv", "udiv"):
                self.idiv.add(int(m.group(1), 16))

    def name(self, addr):
        i = bisect.bisect_right(self.starts, addr) - 1
        if i >= 0:
            start, size, name = self.spans[i]
            if addr < start + max(size, 2):
                return name
        return "?%#x" % addr

    def component(self, addr):
        """The image's component (application, HAL, libraries) of the code."""
        i = bisect.bisect_right(self.part_starts, addr) - 1
        if i >= 0 and addr < self.parts[i][0] + self.parts[i][1]:
            return self.parts[i][2]
        return "?"


def parse(lines, counts, profiles):
    labels = [l.split()[1:] for l in lines if l.startswith("region ")]
    if len(labels) != len(counts):
        print("FAIL: %d labelled regions but %d counted" % (len(labels), len(counts)))
        sys.exit(2)
    ticks = OrderedDict()
    baseline = {"tick": (0, 0, 0), "sample": (0, 0, 0)}
    baseline_profile = {"tick": Counter(), "sample": Counter()}
    for (kind, label, part), c, prof in zip(labels, counts, profiles):
        if kind == "check":
            if c != COUNT_CHECK:
                print("FAIL: the instruction counter found %s in the known sequence, "
                      "not %s (instructions, FP divides, integer divides)" % (c, COUNT_CHECK))
                sys.exit(2)
            continue
        if kind == "baseline":
            baseline[part] = c
            baseline_profile[part] = prof
            continue
        t = ticks.setdefault((kind, label), {"handlers": 0, "insns": 0, "fdiv": 0, "idiv": 0,
                                             "profile": {}})
        # What the empty handler takes is the counting's own cost: it is
        # taken off each handler's count, and shown as such in a breakdown.
        own = Counter(prof)
        own.subtract(baseline_profile[part])
        t["profile"][part] = own
        b = baseline[part]
        t["handlers"] += 1
        t["insns"] += c[0] - b[0]
        t["fdiv"] += c[1] - b[1]
        t["idiv"] += c[2] - b[2]
    no_conversion = {tuple(l.split()[1:3]) for l in lines if l.startswith("noconversion ")}
    stack = None
    for l in lines:
        if l.startswith("stack painted "):
            w = l.split()
            stack = {"painted": int(w[2]), "request": int(w[4]), "size": int(w[6])}
    return ticks, no_conversion, stack


def cycles(t, cpi, idiv):
    plain = t["insns"] - t["fdiv"] - t["idiv"]
    return plain * cpi + t["fdiv"] * FDIV_CYCLES + t["idiv"] * idiv + \
        t["handlers"] * EXCEPTION_CYCLES


def breakdown(functions, kind, label, t):
    """Self instructions and high-estimate cycles of each function in one
    tick: the tick handler's part and the sample handler's part."""
    rows = {}
    parts = Counter()
    for part in ("tick", "sample"):
        for addr, n in t["profile"].get(part, {}).items():
            if n == 0:
                continue
            name = functions.name(addr)
            if n < 0:
                name = "(counting baseline: %s)" % name
            r = rows.setdefault(name, {"tick": 0, "sample": 0, "cycles": 0.0})
            r[part] += n
            if addr in functions.fdiv:
                c = n * FDIV_CYCLES
            elif addr in functions.idiv:
                c = n * IDIV_HIGH
            else:
                c = n * CPI_HIGH
            r["cycles"] += c
            parts[functions.component(addr)] += c
    total = cycles(t, CPI_HIGH, IDIV_HIGH)
    print("%s %s: %d instructions, %.0f cycles (%.1f%% of the tick)" % (
        kind, frequency(label), t["insns"], total, 100.0 * total / TICK_CYCLES))
    print("  %-34s %6s %6s %7s %6s" % ("function", "tick", "sample", "cycles", "share"))
    for name, r in sorted(rows.items(), key=lambda kv: -kv[1]["cycles"]):
        print("  %-34s %6s %6s %7.0f %5.1f%%" % (
            name[:34], r["tick"] or "-", r["sample"] or "-", r["cycles"],
            100.0 * r["cycles"] / total))
    entry = t["handlers"] * EXCEPTION_CYCLES
    print("  %-34s %6s %6s %7.0f %5.1f%%" % (
        "exception entry and exit (x%d)" % t["handlers"], "", "", entry,
        100.0 * entry / total))
    parts["exception entry and exit"] += entry
    print("  by component: " + ", ".join(
        "%s %.0f (%.1f%% of the tick)" % (name, c, 100.0 * c / TICK_CYCLES)
        for name, c in parts.most_common()))


def takes_conversion(kind, label):
    """Whether the tick handler starts a conversion in this kind of tick: the
    step test's stopping tick and the closing tick of a frequency take none
    (the sums hold their own frequency's samples only)."""
    if kind == "step":
        return label != "k=200"
    return kind in ("harmonic-ordinary", "regulation")


def frequency(label):
    if label.startswith("f="):
        return "%.4g Hz" % (int(label[2:]) / 10000.0)
    return label


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    ap.add_argument("--elf", required=True)
    ap.add_argument("--plugin", required=True)
    ap.add_argument("--qemu", default="qemu-system-arm")
    ap.add_argument("--nm", default="arm-none-eabi-nm")
    ap.add_argument("--timeout", type=int, default=120)
    ap.add_argument("--objdump", default="arm-none-eabi-objdump")
    args = ap.parse_args()
    lines, counts, profiles = run_image(args)
    ticks, no_conversion, stack = parse(lines, counts, profiles)
    functions = Functions(args.nm, args.objdump, args.elf,
                          os.path.splitext(args.elf)[0] + ".map")

    print("Cycle budget of the 1 ms tick (TIM2 handler + DMA1 channel 1 handler), "
          "Cortex-M4F at 8 MHz, %d cycles" % TICK_CYCLES)
    print("Model: %.1f-%.1f cycles/instruction, %d per VDIV/VSQRT, %d-%d per SDIV/UDIV, "
          "%d per handler taken (entry+exit with FP context); wire time apart"
          % (CPI_LOW, CPI_HIGH, FDIV_CYCLES, IDIV_LOW, IDIV_HIGH, EXCEPTION_CYCLES))
    print()
    head = "%-18s %-10s %7s %5s %5s %13s %6s %9s %7s" % (
        "tick", "case", "instr", "fdiv", "idiv", "cycles", "CPU%", "wire us", "total%")
    print(head)
    print("-" * len(head))
    over = []
    worst = {}
    for (kind, label), t in ticks.items():
        lo = cycles(t, CPI_LOW, IDIV_LOW)
        hi = cycles(t, CPI_HIGH, IDIV_HIGH)
        wire_us = WIRE_US.get(kind, 0.0)
        wire_cycles = wire_us * CORE_HZ / 1e6
        total = hi + wire_cycles
        note = " (no conversion)" if (kind, label) in no_conversion else ""
        print("%-18s %-10s %7d %5d %5d %6.0f-%6.0f %5.1f%% %9.1f %6.1f%%%s" % (
            kind, frequency(label), t["insns"], t["fdiv"], t["idiv"], lo, hi,
            100.0 * hi / TICK_CYCLES, wire_us, 100.0 * total / TICK_CYCLES, note))
        if total > TICK_CYCLES:
            over.append("%s %s: %.0f cycles with its wire time" % (kind, label, total))
        w = worst.get(kind)
        if w is None or hi > w[0]:
            worst[kind] = (hi, label)
    print()
    for kind, what in (("harmonic-closing", "worst harmonic closing tick"),
                       ("regulation", "worst regulation sample")):
        if kind not in worst:
            continue
        hi, label = worst[kind]
        share = hi / TICK_CYCLES
        print("goal: %s (%s) CPU work %.1f%% of the tick, goal under %d%%: %s" % (
            what, frequency(label), 100.0 * share, GOAL_SHARE * 100,
            "met" if share < GOAL_SHARE else "MISSED"))
    wrong = [(k, l) for (k, l) in ticks
             if ((k, l) not in no_conversion) != takes_conversion(k, l)]
    print("conversions: every step sample but the stopping tick, every ordinary "
          "harmonic tick and every regulation sample start one; the closing ticks "
          "and the tick after the last frequency do not: %s" % (
              "as expected" if not wrong else "NOT as expected"))
    print()
    for kind in ("harmonic-closing", "harmonic-ordinary", "regulation"):
        if kind in worst:
            label = worst[kind][1]
            breakdown(functions, kind, label, ticks[(kind, label)])
            print()
    if stack is not None:
        print("stack: painted high-water %d of %d bytes during the ticks (margin %d): "
              "the driver's own %d bytes at the interrupt requests, then %d for "
              "the handlers with their exception frames" % (
                  stack["painted"], stack["size"], stack["size"] - stack["painted"],
                  stack["request"], stack["painted"] - stack["request"]))
        if stack["painted"] >= stack["size"]:
            over.append("the painted stack reached the end of its %d bytes" % stack["size"])
    if wrong:
        print("FAIL: a tick started a conversion it should not, or missed one it "
              "should have, so the figures are not those of the tick named: " +
              ", ".join("%s %s" % (k, frequency(l)) for k, l in wrong))
        sys.exit(2)
    if over:
        print("FAIL: over the budget:\n  " + "\n  ".join(over))
        sys.exit(1)
    print("budget: every tick fits in %d cycles" % TICK_CYCLES)


if __name__ == "__main__":
    main()
