#!/usr/bin/env bash
# Worst-case main stack of the board image (foreground, SysTick and the
# deepest device handler, each exception frame with the FP context) against
# its 1536 bytes, from -fstack-usage and the image's call graph.
set -euo pipefail
SRC=$2
ELF=$SRC/build/stm32/veltrano.elf
if ! command -v arm-none-eabi-objdump >/dev/null; then
  echo "SKIP: arm-none-eabi binutils are not installed"; exit 77
fi
if [ ! -f "$ELF" ]; then
  echo "SKIP: $ELF not built (cmake --preset stm32 && cmake --build build/stm32)"; exit 77
fi
exec python3 "$SRC/tools/budget/stack_usage.py" --elf "$ELF" \
  --su-dir "$SRC/build/stm32/CMakeFiles/veltrano.elf.dir"
