#!/usr/bin/env python3
"""Worst-case main-stack use of the board image.

Frames come from the compiler's -fstack-usage files (.su) for our own code
and from the disassembly of the linked image for everything (libraries
included: the prologue's push, vpush and sp adjustments). The call graph is
the image's: direct calls and tail calls, and for an indirect call every
function whose address is stored anywhere in the image. The worst case on
the one main stack is

    deepest foreground path (from the reset entry)
  + one exception frame + the deepest SysTick path
  + one exception frame + the deepest device handler path,

each exception frame with the floating-point context (104 bytes): SysTick
pre-empts the foreground, a device handler pre-empts SysTick, and device
handlers never pre-empt one another (they share one priority), so there is
no third frame; only a fault could push one, and its handler only spins.
Exit status 1 over the stack size.

Library paths that the firmware's arguments can never reach are listed in
UNREACHABLE with the reason. Both bounds are printed: the plain call graph,
and the call graph without those paths; the limit is checked on the second.
"""
import argparse
import glob
import os
import re
import subprocess
import sys

FRAME_WITH_FP = 104
STACK_BYTES = 1536
GOAL_BYTES = 1024
DEVICE_HANDLERS = ["EXTI0_IRQHandler", "EXTI1_IRQHandler", "EXTI2_TSC_IRQHandler",
                   "DMA1_Channel1_IRQHandler", "ADC1_2_IRQHandler", "TIM2_IRQHandler"]

# Callee -> why the firmware never reaches it.
UNREACHABLE = {
    "__kernel_rem_pio2f":
        "the large-argument reduction of sinf/cosf, taken only for |x| > "
        "2^7*pi/2 (201.06 rad); the tick's angle is at most 6.283054 x 10.001 "
        "periods (62.84 rad)",
}

FUNC_RE = re.compile(r"^([0-9a-f]+) <(.+)>:$")
INSN_RE = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$")
TARGET_RE = re.compile(r"^([0-9a-f]+) <([^>+]+)(\+0x[0-9a-f]+)?>")


def plain_name(demangled):
    """A demangled symbol without its parameter list and anonymous namespace."""
    name = demangled.replace("(anonymous namespace)::", "")
    depth = 0
    for i in range(len(name) - 1, -1, -1):
        if name[i] == ")":
            depth += 1
        elif name[i] == "(":
            depth -= 1
            if depth == 0:
                return name[:i]
    return name


def reg_count(reglist):
    n = 0
    for part in reglist.strip("{} ").split(","):
        part = part.strip()
        if "-" in part:
            a, b = part.split("-")
            n += int(b[1:]) - int(a[1:]) + 1
        elif part:
            n += 1
    return n


def frame_bytes(mnem, ops):
    """Bytes one prologue instruction takes from the stack, None if dynamic."""
    m = mnem.split(".")[0]
    if m == "push":
        return 4 * reg_count(ops)
    if m == "vpush" or (m == "vstmdb" and ops.startswith("sp!")):
        regs = ops[ops.index("{"):] if "{" in ops else ops
        size = 8 if regs.strip("{ ").startswith("d") else 4
        return size * reg_count(regs)
    if m == "stmdb" and ops.startswith("sp!"):
        return 4 * reg_count(ops[ops.index("{"):])
    if m in ("sub", "subw") and ops.startswith("sp"):
        imm = re.search(r"#(\d+)", ops)
        if imm is None:
            return None
        return int(imm.group(1))
    if m in ("str", "strd") and re.search(r"\[sp, #-(\d+)\]!", ops):
        return int(re.search(r"\[sp, #-(\d+)\]!", ops).group(1))
    return 0


class Image:
    def __init__(self, objdump, elf):
        self.functions = {}  # name -> dict(addr, frame, calls, indirect, dynamic)
        self.by_addr = {}
        self.words = set()
        text = subprocess.run([objdump, "-d", "--no-show-raw-insn", "-j", ".text", elf],
                              check=True, capture_output=True, text=True).stdout
        cur = None
        for line in text.splitlines():
            fm = FUNC_RE.match(line)
            if fm:
                name = fm.group(2)
                cur = {"addr": int(fm.group(1), 16), "frame": 0, "calls": set(),
                       "indirect": False, "dynamic": False, "name": name}
                self.functions[name] = cur
                self.by_addr[cur["addr"]] = name
                continue
            im = INSN_RE.match(line)
            if cur is None or im is None:
                continue
            mnem, ops = im.group(2), im.group(3).split(";")[0].strip()
            if mnem == ".word":
                self.words.add(int(ops, 16))
                continue
            fb = frame_bytes(mnem, ops)
            if fb is None:
                cur["dynamic"] = True
            else:
                cur["frame"] += fb
            base = mnem.split(".")[0]
            if base in ("bl", "blx", "b") or re.match(r"^b(eq|ne|cs|cc|mi|pl|hi|ls|ge|lt|gt|le)$", base):
                tm = TARGET_RE.match(ops)
                if tm:
                    target = tm.group(2)
                    if target != cur["name"] and tm.group(3) is None:
                        cur["calls"].add(target)
                elif base == "blx":
                    cur["indirect"] = True
            elif base == "bx" and ops != "lr":
                cur["indirect"] = True
        data = subprocess.run([objdump, "-s", "-j", ".rodata", "-j", ".data", elf],
                              capture_output=True, text=True).stdout
        for line in data.splitlines():
            parts = line.split()
            if len(parts) >= 2 and re.match(r"^[0-9a-f]{4,8}$", parts[0]):
                for w in parts[1:5]:
                    if re.match(r"^[0-9a-f]{8}$", w):
                        self.words.add(int.from_bytes(bytes.fromhex(w), "little"))

    def apply_su(self, su_files, demangled):
        """Our own code: the compiler's figure where it is larger."""
        notes = []
        for path in su_files:
            for line in open(path):
                loc_name, size, kind = line.rstrip("\n").split("\t")
                name = re.sub(r"\(.*$", "", loc_name.split(":", 3)[3]).split()[-1]
                name = name.split("::")[-1]
                matches = [f for f in self.functions
                           if plain_name(demangled.get(f, f)).split("::")[-1] == name]
                for f in matches:
                    if int(size) > self.functions[f]["frame"]:
                        self.functions[f]["frame"] = int(size)
                    if kind.startswith("dynamic") and "bounded" not in kind:
                        self.functions[f]["dynamic"] = True
                        notes.append("%s has a dynamic frame" % name)
        return notes

    def address_taken(self):
        return sorted({self.by_addr[w & ~1] for w in self.words
                       if (w & 1) and (w & ~1) in self.by_addr})


def deepest(image, root, taken, memo, stack, skip=frozenset()):
    """Deepest path from root: (bytes, [functions]), or raises on recursion.
    Callees in `skip` are left out."""
    if root in memo:
        return memo[root]
    f = image.functions.get(root)
    if f is None:
        return (0, [root + "?"])
    if root in stack:
        raise RecursionError(" -> ".join(stack + [root]))
    stack.append(root)
    best = (0, [])
    callees = set(f["calls"])
    if f["indirect"]:
        callees |= set(taken)
    for c in sorted(callees):
        if c == root or c in skip:
            continue
        d = deepest(image, c, taken, memo, stack, skip)
        if d[0] > best[0]:
            best = d
    stack.pop()
    memo[root] = (f["frame"] + best[0], [root] + best[1])
    return memo[root]


def main():
    ap = argparse.ArgumentParser(description="Worst-case main stack of the board image")
    ap.add_argument("--elf", required=True)
    ap.add_argument("--su-dir", required=True, help="directory searched for .su files")
    ap.add_argument("--objdump", default="arm-none-eabi-objdump")
    args = ap.parse_args()

    image = Image(args.objdump, args.elf)
    dem = subprocess.run([args.objdump.replace("objdump", "c++filt")] + list(image.functions),
                         capture_output=True, text=True).stdout.splitlines()
    demangled = dict(zip(image.functions, dem)) if len(dem) == len(image.functions) else {}
    su_files = glob.glob(os.path.join(args.su_dir, "**", "*.su"), recursive=True)
    notes = image.apply_su(su_files, demangled)
    # Exception entries are roots of their own, not indirect callees.
    vectors = set(DEVICE_HANDLERS) | {"SysTick_Handler", "Reset_Handler", "NMI_Handler",
                                      "HardFault_Handler", "MemManage_Handler",
                                      "BusFault_Handler", "UsageFault_Handler",
                                      "SVC_Handler", "DebugMon_Handler", "PendSV_Handler",
                                      "Default_Handler"}
    taken = [t for t in image.address_taken() if t not in vectors]
    def worst(skip):
        memo = {}
        fg = deepest(image, "Reset_Handler", taken, memo, [], skip)
        st = deepest(image, "SysTick_Handler", taken, memo, [], skip)
        dev = max((deepest(image, h, taken, memo, [], skip) + (h,)
                   for h in DEVICE_HANDLERS), key=lambda d: d[0])
        return fg, st, dev, fg[0] + st[0] + dev[0] + 2 * FRAME_WITH_FP

    try:
        graph = worst(frozenset())
        fg, st, dev, total = worst(frozenset(UNREACHABLE))
    except RecursionError as e:
        print("FAIL: recursion in the call graph, no bound: %s" % e)
        sys.exit(1)

    def label(x):
        return plain_name(demangled.get(x, x))

    def show(d):
        return " > ".join(label(x) for x in d[1])

    def frames(d):
        return " + ".join("%s %d" % (label(x), image.functions[x]["frame"])
                          for x in d[1] if x in image.functions and image.functions[x]["frame"])

    print("Worst-case main stack (static: -fstack-usage, disassembly and call graph)")
    print("  foreground      %4d bytes  %s" % (fg[0], show(fg)))
    print("  exception frame %4d bytes  (SysTick entered over the foreground, with the "
          "floating-point context)" % FRAME_WITH_FP)
    print("  SysTick         %4d bytes  %s" % (st[0], show(st)))
    print("  exception frame %4d bytes  (a device handler entered over SysTick)" % FRAME_WITH_FP)
    print("  device handler  %4d bytes  %s" % (dev[0], show(dev)))
    print("  total           %4d of %d bytes, margin %d" % (total, STACK_BYTES, STACK_BYTES - total))
    print("  frames on the foreground path: " + frames(fg))
    print("  frames on the device path: " + frames(dev))
    if graph[3] != total:
        print("  the plain call graph gives %d bytes (margin %d), through paths the firmware never takes:"
              % (graph[3], STACK_BYTES - graph[3]))
        for name, why in UNREACHABLE.items():
            print("    %s: %s" % (name, why))
    if taken:
        print("  indirect calls bounded by the %d address-taken functions: %s" % (
            len(taken), ", ".join(label(t) for t in taken)))
    dynamic = sorted(n for n, f in image.functions.items() if f["dynamic"])
    for n in notes:
        print("  note: " + n)
    if dynamic:
        print("  note: frames sized at run time (not bounded here): " + ", ".join(dynamic))
    print("goal: worst case under %d bytes: %s" % (GOAL_BYTES, "met" if total < GOAL_BYTES else "MISSED"))
    if total > STACK_BYTES:
        print("FAIL: the worst case needs %d bytes, the stack has %d" % (total, STACK_BYTES))
        sys.exit(1)


if __name__ == "__main__":
    main()
