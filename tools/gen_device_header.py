#!/usr/bin/env python3
"""Generate the device register header from the register and interrupt CSVs.

The CSVs (in Drivers/CMSIS/Device/reference) are extracted from the device's
public SVD description. This script turns them into register structs, base
addresses, reset values (corrected by ERRATA), bit definitions, the IRQn
enumeration and static_asserts pinning every register offset; and a table of
every register's reset value and the interrupts' names for the simulator. Run it again whenever
the CSVs or the errata change:

    tools/gen_device_header.py [OUTPUT_DIRECTORY]

It writes stm32f334x8_regs.h and stm32f334x8_tables.h, formatted with the
repository's clang-format style, to Drivers/CMSIS/Device/Include by default.
"""

import csv
import os
import subprocess
import sys
from collections import OrderedDict

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
REF = os.path.join(ROOT, "Drivers", "CMSIS", "Device", "reference")
INCLUDE = os.path.join(ROOT, "Drivers", "CMSIS", "Device", "Include")

# Reset values the SVD description gets wrong, as the reference manual's
# register descriptions give them: (instance, register, value, reason).
ERRATA = [
    ("GPIOA", "OSPEEDR", 0x0C000000,
     "PA13 (SWDIO) resets to high speed; the SVD sets PA15's bits instead"),
    ("GPIOC", "PUPDR", 0x00000000,
     "only the debug pins of ports A and B are pulled at reset"),
    ("GPIOD", "PUPDR", 0x00000000,
     "only the debug pins of ports A and B are pulled at reset"),
    ("TIM2", "ARR", 0xFFFFFFFF,
     "the auto-reload resets to the full range of the 32-bit counter"),
    ("TIM17", "ARR", 0x0000FFFF,
     "the auto-reload resets to the full range of the 16-bit counter"),
    ("ADC1", "CR", 0x20000000,
     "the converter resets with its voltage regulator disabled (ADVREGEN 10)"),
    ("SPI1", "CR2", 0x00000700,
     "the data size resets to 8 bits (DS 0111)"),
    ("SYSCFG", "CFGR1", 0x7C000000,
     "the FPU interrupt enables FPU_IE[4:0] reset set"),
    ("RCC", "CR", 0x00004083,
     "HSICAL is trimmed in the factory (0x0000XX83); the simulated part's "
     "calibration is 0x40"),
]

# CSV peripheral -> (struct type, bit prefix, register renames)
TYPES = OrderedDict(
    [
        ("RCC", ("RCC_TypeDef", "RCC")),
        ("Flash", ("FLASH_TypeDef", "FLASH")),
        ("PWR", ("PWR_TypeDef", "PWR")),
        ("SYSCFG_COMP_OPAMP", ("SYSCFG_TypeDef", "SYSCFG")),
        ("EXTI", ("EXTI_TypeDef", "EXTI")),
        ("GPIOA", ("GPIO_TypeDef", "GPIO")),
        ("TIM2", ("TIM_TypeDef", "TIM")),
        ("TIM17", ("TIM_TypeDef", "TIM")),
        ("ADC1", ("ADC_TypeDef", "ADC")),
        ("ADC_Common", ("ADC_Common_TypeDef", "ADC")),
        ("DMA1", ("DMA_TypeDef", "DMA")),
        ("USART2", ("USART_TypeDef", "USART")),
        ("SPI1", ("SPI_TypeDef", "SPI")),
        ("I2C1", ("I2C_TypeDef", "I2C")),
    ]
)

INSTANCES = [
    ("RCC", "RCC", "RCC_TypeDef"),
    ("FLASH_R", "Flash", "FLASH_TypeDef"),
    ("PWR", "PWR", "PWR_TypeDef"),
    ("SYSCFG", "SYSCFG_COMP_OPAMP", "SYSCFG_TypeDef"),
    ("EXTI", "EXTI", "EXTI_TypeDef"),
    ("GPIOA", "GPIOA", "GPIO_TypeDef"),
    ("GPIOB", "GPIOB", "GPIO_TypeDef"),
    ("GPIOC", "GPIOC", "GPIO_TypeDef"),
    ("GPIOD", "GPIOD", "GPIO_TypeDef"),
    ("TIM2", "TIM2", "TIM_TypeDef"),
    ("TIM17", "TIM17", "TIM_TypeDef"),
    ("ADC1", "ADC1", "ADC_TypeDef"),
    ("ADC12_COMMON", "ADC_Common", "ADC_Common_TypeDef"),
    ("DMA1", "DMA1", "DMA_TypeDef"),
    ("USART2", "USART2", "USART_TypeDef"),
    ("SPI1", "SPI1", "SPI_TypeDef"),
    ("I2C1", "I2C1", "I2C_TypeDef"),
]


def reg_name(periph, name):
    if periph == "SYSCFG_COMP_OPAMP" and name.startswith("SYSCFG_"):
        name = name[len("SYSCFG_"):]
    if periph == "ADC_Common" and name.startswith("ADC1_"):
        name = name[len("ADC1_"):]
    if name.endswith("_Input"):
        return None  # input-capture alias of the same register; not used
    if name.endswith("_Output"):
        name = name[: -len("_Output")]
    return name


def load():
    regs = OrderedDict()  # periph -> OrderedDict(reg -> dict)
    bases = {}
    with open(os.path.join(REF, "stm32f334-registers.csv")) as f:
        for row in csv.DictReader(f):
            p = row["peripheral"]
            bases[p] = int(row["base_address"], 16)
            r = reg_name(p, row["register"])
            if r is None:
                continue
            d = regs.setdefault(p, OrderedDict()).setdefault(
                r,
                {
                    "offset": int(row["offset"], 16),
                    "reset": int(row["reset_value"], 16),
                    "fields": [],
                },
            )
            d["fields"].append(
                (row["field"], int(row["bit_offset"]), int(row["bit_width"]))
            )
    irqs = []
    with open(os.path.join(REF, "stm32f334-interrupts.csv")) as f:
        for row in csv.DictReader(f):
            irqs.append((row["name"], int(row["number"])))
    return regs, bases, irqs


def dma_channel_split(dma_regs):
    top = OrderedDict()
    chan = OrderedDict()
    for name, d in dma_regs.items():
        if name in ("ISR", "IFCR"):
            top[name] = d
        elif name.endswith("1") and name[:-1] in ("CCR", "CNDTR", "CPAR", "CMAR"):
            chan[name[:-1]] = dict(d, offset=d["offset"] - 0x08)
    return top, chan


def struct_members(regs, arrays=()):
    """Return list of (name, offset, count) sorted, with array groups folded."""
    items = sorted(regs.items(), key=lambda kv: kv[1]["offset"])
    out = []
    consumed = set()
    for base_name, count in arrays:
        names = [f"{base_name}{i + 1}" for i in range(count)] if base_name != "AFR" else ["AFRL", "AFRH"]
        first = regs[names[0]]["offset"]
        for n in names:
            consumed.add(n)
        out.append((base_name, first, count))
    for name, d in items:
        if name not in consumed:
            out.append((name, d["offset"], 1))
    return sorted(out, key=lambda t: t[1])


def emit_struct(lines, tname, members, size_hint=None):
    lines.append(f"typedef struct {{")
    pos = 0
    rsv = 0
    for name, off, count in members:
        if off > pos:
            gap = (off - pos) // 4
            lines.append(f"  uint32_t RESERVED{rsv}[{gap}];")
            rsv += 1
        if count == 1:
            lines.append(f"  dev_reg32 {name};")
        else:
            lines.append(f"  dev_reg32 {name}[{count}];")
        pos = off + 4 * count
    lines.append(f"}} {tname};")
    lines.append("")
    return pos


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else INCLUDE
    regs, bases, irqs = load()
    L = []
    L.append("// Generated by tools/gen_device_header.py from the device's SVD-derived CSVs.")
    L.append("// Do not edit by hand.")
    L.append("#pragma once")
    L.append("")
    L.append("#include <stddef.h>")
    L.append("#include <stdint.h>")
    L.append("")
    L.append("#include \"device_register.h\"")
    L.append("")

    # IRQ numbers
    L.append("typedef enum {")
    L.append("  NonMaskableInt_IRQn = -14,")
    L.append("  HardFault_IRQn = -13,")
    L.append("  MemoryManagement_IRQn = -12,")
    L.append("  BusFault_IRQn = -11,")
    L.append("  UsageFault_IRQn = -10,")
    L.append("  SVCall_IRQn = -5,")
    L.append("  DebugMonitor_IRQn = -4,")
    L.append("  PendSV_IRQn = -2,")
    L.append("  SysTick_IRQn = -1,")
    for name, num in irqs:
        L.append(f"  {irq_name(name)}_IRQn = {num},")
    L.append("} IRQn_Type;")
    L.append("")
    L.append(f"#define DEVICE_IRQ_COUNT {max(n for _, n in irqs) + 1}")
    L.append("")

    structs_done = set()
    # merged TIM register set
    tim = OrderedDict()
    for p in ("TIM2", "TIM17"):
        for r, d in regs[p].items():
            if r in tim:
                if tim[r]["offset"] != d["offset"]:
                    sys.exit(f"TIM register {r} offset mismatch")
                known = {f[0] for f in tim[r]["fields"]}
                tim[r] = dict(tim[r], fields=tim[r]["fields"] + [f for f in d["fields"] if f[0] not in known])
            else:
                tim[r] = d
    merged = dict(regs)
    merged["TIM2"] = tim
    merged["TIM17"] = tim

    dma_top, dma_chan = dma_channel_split(regs["DMA1"])

    plan = [
        ("RCC_TypeDef", merged["RCC"], ()),
        ("FLASH_TypeDef", merged["Flash"], ()),
        ("PWR_TypeDef", merged["PWR"], ()),
        ("SYSCFG_TypeDef", merged["SYSCFG_COMP_OPAMP"], (("EXTICR", 4),)),
        ("EXTI_TypeDef", merged["EXTI"], ()),
        ("GPIO_TypeDef", merged["GPIOA"], (("AFR", 2),)),
        ("TIM_TypeDef", tim, ()),
        ("ADC_TypeDef", merged["ADC1"], ()),
        ("ADC_Common_TypeDef", merged["ADC_Common"], ()),
        ("DMA_TypeDef", dma_top, ()),
        ("DMA_Channel_TypeDef", dma_chan, ()),
        ("USART_TypeDef", merged["USART2"], ()),
        ("SPI_TypeDef", merged["SPI1"], ()),
        ("I2C_TypeDef", merged["I2C1"], ()),
    ]
    members_of = {}
    for tname, rg, arrays in plan:
        m = struct_members(rg, arrays)
        members_of[tname] = (m, rg, arrays)
        emit_struct(L, tname, m)

    # offsets pinned
    L.append("// Every register offset, as the reference CSV gives it.")
    for tname, (m, rg, arrays) in members_of.items():
        for name, off, count in m:
            L.append(f"static_assert(offsetof({tname}, {name}) == 0x{off:03X}, \"{tname}::{name}\");")
    L.append("")

    # bases
    L.append("// Peripheral base addresses")
    for inst, p, t in INSTANCES:
        L.append(f"#define {inst}_BASE 0x{bases[p]:08X}UL")
    for n in range(1, 8):
        off = regs["DMA1"][f"CCR{n}"]["offset"]
        L.append(f"#define DMA1_Channel{n}_BASE (DMA1_BASE + 0x{off:03X}UL)")
    L.append("")

    # Reset values of every register of every instance, after the errata.
    resets = reset_values(regs, merged)
    L.append("// Reset values of every register, the SVD's corrected by the")
    L.append("// errata table of tools/gen_device_header.py.")
    for inst, r, off, value, reason in resets:
        if reason:
            L.append(f"// Corrected: {reason}.")
        L.append(f"#define {inst}_{r}_RESET 0x{value:08X}UL")
    L.append("")

    # bit definitions
    L.append("// Bit definitions")
    emitted = {}
    def bit(prefix, reg, field, pos, width):
        name = f"{prefix}_{reg}_{field}"
        if name in emitted:
            if emitted[name] != (pos, width):
                sys.exit(f"conflicting {name}")
            return
        emitted[name] = (pos, width)
        mask = ((1 << width) - 1) << pos
        L.append(f"#define {name}_Pos {pos}U")
        L.append(f"#define {name}_Msk 0x{mask:08X}U")
        L.append(f"#define {name} {name}_Msk")

    for p, (t, prefix) in TYPES.items():
        rg = merged[p]
        if p == "DMA1":
            for r, d in dma_top.items():
                for fld, pos, w in d["fields"]:
                    bit(prefix, r, fld, pos, w)
            for r, d in dma_chan.items():
                for fld, pos, w in d["fields"]:
                    bit(prefix, r, fld, pos, w)
            continue
        for r, d in rg.items():
            rr = r
            if p == "SYSCFG_COMP_OPAMP" and r.startswith("EXTICR"):
                rr = "EXTICR" + r[len("EXTICR"):]
            if p == "GPIOA" and r in ("AFRL", "AFRH"):
                rr = r
            for fld, pos, w in d["fields"]:
                bit(prefix, rr, fld, pos, w)
    L.append("")
    write_formatted(out_dir, "stm32f334x8_regs.h", L)
    write_formatted(out_dir, "stm32f334x8_tables.h", tables(resets, irqs))


def reset_values(regs, merged):
    """(instance, register, offset, value, erratum reason) of every register."""
    errata = {(inst, r): (v, why) for inst, r, v, why in ERRATA}
    out = []
    for inst, p, t in INSTANCES:
        rg = merged[p] if p not in ("TIM2", "TIM17") else regs[p]
        for r, d in rg.items():
            value, reason = errata.pop((inst, r), (d["reset"], None))
            out.append((inst, r, d["offset"], value, reason))
    if errata:
        sys.exit(f"errata for unknown registers: {sorted(errata)}")
    return out


def tables(resets, irqs):
    L = []
    L.append("// Generated by tools/gen_device_header.py from the device's SVD-derived CSVs.")
    L.append("// Do not edit by hand. Tables for the simulator (host code only): every")
    L.append("// register's reset value after the errata, and the device interrupts.")
    L.append("#pragma once")
    L.append("")
    L.append("#include <stdint.h>")
    L.append("")
    L.append("#include \"stm32f334x8_regs.h\"")
    L.append("")
    L.append("struct DeviceResetValue {")
    L.append("  const char *name; // instance_register")
    L.append("  uint32_t address;")
    L.append("  uint32_t value;")
    L.append("};")
    L.append("")
    L.append("inline constexpr DeviceResetValue kDeviceResetValues[] = {")
    for inst, r, off, value, reason in resets:
        L.append(f"    {{\"{inst}_{r}\", {inst}_BASE + 0x{off:03X}U, {inst}_{r}_RESET}},")
    L.append("};")
    L.append("")
    L.append("struct DeviceInterrupt {")
    L.append("  const char *name; // as IRQn_Type names it, without the suffix")
    L.append("  int irq;")
    L.append("};")
    L.append("")
    L.append("inline constexpr DeviceInterrupt kDeviceInterrupts[] = {")
    for name, num in irqs:
        L.append(f"    {{\"{irq_name(name)}\", {irq_name(name)}_IRQn}},")
    L.append("};")
    L.append("")
    return L


def write_formatted(out_dir, name, lines):
    """Writes `lines` to out_dir/name as the repository's clang-format lays it out."""
    text = "\n".join(lines)
    style_path = os.path.join(INCLUDE, name)  # finds the repository's .clang-format
    formatted = subprocess.run(
        ["clang-format", "--style=file", f"--assume-filename={style_path}"],
        input=text, capture_output=True, text=True, check=True).stdout
    with open(os.path.join(out_dir, name), "w") as f:
        f.write(formatted)


def irq_name(name):
    if name.startswith("DMA1_CH"):
        return "DMA1_Channel" + name[len("DMA1_CH"):]
    return name


if __name__ == "__main__":
    main()
