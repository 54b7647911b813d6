#!/usr/bin/env python3
"""Pack the host build of the firmware into one relocatable object.

The firmware's writable static storage is gathered into the sections
fw_data and fw_bss, so that the simulator can restore it at every power-up
exactly as the C run-time does at reset, and the firmware's main is renamed
firmware_main so that the host program keeps its own.

usage: pack_firmware.py OUTPUT.o OBJECT.o...
"""

import subprocess
import sys


def sections(obj):
    out = subprocess.run(["readelf", "-S", "-W", obj], check=True,
                         capture_output=True, text=True).stdout
    names = []
    for line in out.splitlines():
        line = line.strip()
        if line.startswith("[") and "]" in line:
            rest = line.split("]", 1)[1].split()
            if rest:
                names.append(rest[0])
    return names


def main():
    output, objects = sys.argv[1], sys.argv[2:]
    raw = output + ".raw.o"
    subprocess.run(["ld", "-r", "-o", raw] + objects, check=True)
    args = ["objcopy", "--redefine-sym", "main=firmware_main"]
    for name in sections(raw):
        if name in (".tdata", ".tbss") or name.startswith((".tdata.", ".tbss.")):
            sys.exit(f"pack_firmware: thread-local storage in the firmware ({name})")
        if name.startswith(".data.rel.ro"):
            continue
        if name == ".data" or name.startswith(".data."):
            args += ["--rename-section", f"{name}=fw_data"]
        elif name == ".bss" or name.startswith(".bss."):
            args += ["--rename-section", f"{name}=fw_bss"]
    subprocess.run(args + [raw, output], check=True)


if __name__ == "__main__":
    main()
