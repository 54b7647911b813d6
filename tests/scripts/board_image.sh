#!/usr/bin/env bash
# The board image: vector table, stack placement and the absence of a heap,
# read from the built ELF.
set -euo pipefail
SRC=$2
ELF=$SRC/build/stm32/veltrano.elf
if ! command -v arm-none-eabi-nm >/dev/null; then
  echo "SKIP: arm-none-eabi binutils are not installed"; exit 77
fi
if [ ! -f "$ELF" ]; then
  echo "SKIP: $ELF not built (cmake --preset stm32 && cmake --build build/stm32)"; exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

arm-none-eabi-objcopy -O binary --only-section=.isr_vector "$ELF" "$work/vectors.bin"
arm-none-eabi-nm "$ELF" > "$work/syms"

python3 - "$work/vectors.bin" "$work/syms" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
syms = {}
for line in open(sys.argv[2]):
    parts = line.split()
    if len(parts) == 3:
        syms[parts[2]] = int(parts[0], 16)
words = struct.unpack("<%dI" % (len(data) // 4), data)
fail = []
def check(ok, what):
    if not ok:
        fail.append(what)
check(len(words) == 16 + 82, "vector table has %d entries, not 98" % len(words))
check(words[0] == syms["_estack"], "word 0 is not the end of the stack")
check(syms["_estack"] - syms["_sstack"] == 1536, "main stack is not 1536 bytes")
check(syms["_sstack"] >= syms["_ebss"], "stack is not above the static data")
check(syms["_estack"] <= 0x20000000 + 12 * 1024, "stack ends past the 12 KB of RAM")
check(words[1] == syms["Reset_Handler"] | 1, "word 1 is not the reset handler")
slots = {2: "NMI_Handler", 3: "HardFault_Handler", 4: "MemManage_Handler",
         5: "BusFault_Handler", 6: "UsageFault_Handler", 11: "SVC_Handler",
         12: "DebugMon_Handler", 14: "PendSV_Handler", 15: "SysTick_Handler",
         16 + 6: "EXTI0_IRQHandler", 16 + 7: "EXTI1_IRQHandler",
         16 + 8: "EXTI2_TSC_IRQHandler", 16 + 11: "DMA1_Channel1_IRQHandler",
         16 + 18: "ADC1_2_IRQHandler", 16 + 28: "TIM2_IRQHandler"}
default = syms["Default_Handler"] | 1
for slot, name in slots.items():
    check(name in syms, name + " is not defined")
    if name in syms:
        check(words[slot] == syms[name] | 1, "%s is not at slot %d" % (name, slot))
        check(words[slot] != default, "%s falls back to the default handler" % name)
# Every other device vector goes to the one default handler (or is reserved).
used = set(slots)
for slot in range(16, 98):
    if slot not in used:
        check(words[slot] in (0, default), "device vector %d is neither reserved nor the default handler" % slot)
check(words[16 + 0] == default, "WWDG does not point to the default handler")
if fail:
    print("FAIL:\n  " + "\n  ".join(fail))
    sys.exit(1)
print("vector table, stack and handlers: ok (stack %#x..%#x, static data ends %#x)"
      % (syms["_sstack"], syms["_estack"], syms["_ebss"]))
PY

# No heap: a use of malloc or new must fail the link.
cat > "$work/heap.cpp" <<'CPP'
#include <stdlib.h>
void *p;
int *q;
extern "C" void Reset_Handler(void) { p = malloc(10); q = new int(3); }
CPP
if arm-none-eabi-g++ -mcpu=cortex-m4 -mthumb -mfpu=fpv4-sp-d16 -mfloat-abi=hard \
     --specs=picolibc.specs -fno-exceptions -nostartfiles \
     -T "$SRC/Drivers/CMSIS/Device/Source/STM32F334R8_FLASH.ld" \
     "$work/heap.cpp" -o "$work/heap.elf" >"$work/heap.log" 2>&1; then
  echo "FAIL: a program using malloc and new links with the board's linker script"
  exit 1
fi
echo "no heap: malloc and new fail the link: ok"
