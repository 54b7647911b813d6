#!/usr/bin/env python3
"""Flash and RAM of the board image by component, read from the map file.

Flash is everything the part stores (vectors, code, constants and the
initial values of .data); static RAM is .data and .bss; the main stack is
shown apart. Exit status 1 when the image does not fit the part (64 KB of
flash, 12 KB of RAM with the stack); the goals are printed only.
"""
import argparse
import re
import sys

FLASH_LIMIT = 64 * 1024
RAM_LIMIT = 12 * 1024
FLASH_GOAL = 32 * 1024
STATIC_RAM_GOAL = 4 * 1024

FLASH_SECTIONS = {".isr_vector", ".text", ".rodata", ".ARM.extab", ".ARM.exidx", ".init_array"}
RAM_SECTIONS = {".data", ".bss"}
COMPONENTS = ["application", "HAL and device start-up", "display driver and font",
              "C library", "maths library", "compiler run-time (libgcc)", "alignment"]

OUTPUT_RE = re.compile(r"^(\.[\w.]+)(?:\s+0x([0-9a-f]+)\s+0x([0-9a-f]+))?")
INPUT_RE = re.compile(r"^ (\*fill\*|[\w.$*]+)?\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)(?:\s+(\S.*?))?\s*$")
STACK_SIZE_RE = re.compile(r"^\s+0x([0-9a-f]+)\s+_Min_Stack_Size = ")


def component(path):
    if path is None:
        return "alignment"
    p = path.replace("\\", "/")
    if "/Core/" in p:
        return "application"
    if "/Drivers/ssd1306/" in p:
        return "display driver and font"
    if "/Drivers/STM32F3xx_HAL_Driver/" in p or "/Drivers/CMSIS/" in p:
        return "HAL and device start-up"
    if "libgcc.a" in p:
        return "compiler run-time (libgcc)"
    if "libm.a" in p or re.search(r"libc\.a\(libm_", p):
        return "maths library"
    if "libc.a" in p or "libstdc++" in p or "libsupc++" in p:
        return "C library"
    return "alignment"


def input_sections(map_path):
    """(output section, input section, address, size, object path or None)
    for every input section of the map's memory map; the main stack's size
    as ("stack", None, 0, size, None)."""
    section = None
    pending = None
    in_map = False
    for raw in open(map_path):
        line = raw.rstrip("\n")
        if line.startswith("Linker script and memory map"):
            in_map = True
            continue
        if not in_map:
            continue
        sm = STACK_SIZE_RE.match(line)
        if sm:
            yield ("stack", None, 0, int(sm.group(1), 16), None)
            continue
        om = OUTPUT_RE.match(line)
        if om:
            section = om.group(1)
            continue
        if section is None:
            continue
        # An input section whose name is too long has its figures on the next line.
        if re.match(r"^ [\w.$]+$", line):
            pending = line.strip()
            continue
        im = INPUT_RE.match(line)
        if not im:
            pending = None
            continue
        name = im.group(1) or pending
        pending = None
        size = int(im.group(3), 16)
        if name is None or size == 0:
            continue
        yield (section, name, int(im.group(2), 16), size, im.group(4))


def parse(map_path):
    flash = dict.fromkeys(COMPONENTS, 0)
    ram = dict.fromkeys(COMPONENTS, 0)
    stack = 0
    for section, name, _, size, path in input_sections(map_path):
        if section == "stack":
            stack = size
            continue
        what = "alignment" if name == "*fill*" else component(path)
        if section in FLASH_SECTIONS:
            flash[what] += size
        elif section in RAM_SECTIONS:
            ram[what] += size
            if section == ".data":
                flash[what] += size  # initial values stored in flash
    return flash, ram, stack


def main():
    ap = argparse.ArgumentParser(description="Footprint of the board image by component")
    ap.add_argument("map")
    args = ap.parse_args()
    flash, ram, stack = parse(args.map)
    total_flash = sum(flash.values())
    total_ram = sum(ram.values())
    print("Footprint of the board image (%s)" % args.map)
    print("  %-28s %8s %8s" % ("component", "flash", "RAM"))
    for c in COMPONENTS:
        if flash[c] or ram[c]:
            print("  %-28s %8d %8d" % (c, flash[c], ram[c]))
    print("  %-28s %8d %8d" % ("total (static)", total_flash, total_ram))
    print("  %-28s %8s %8d" % ("main stack", "", stack))
    print("goal: flash %d bytes, under %d: %s" % (
        total_flash, FLASH_GOAL, "met" if total_flash < FLASH_GOAL else "MISSED"))
    print("goal: static RAM %d bytes besides the stack, under %d: %s" % (
        total_ram, STATIC_RAM_GOAL, "met" if total_ram < STATIC_RAM_GOAL else "MISSED"))
    fail = []
    if total_flash > FLASH_LIMIT:
        fail.append("flash %d > %d" % (total_flash, FLASH_LIMIT))
    if total_ram + stack > RAM_LIMIT:
        fail.append("RAM %d with the stack > %d" % (total_ram + stack, RAM_LIMIT))
    if fail:
        print("FAIL: the image does not fit the part: " + ", ".join(fail))
        sys.exit(1)


if __name__ == "__main__":
    main()
