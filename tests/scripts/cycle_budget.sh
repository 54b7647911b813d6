#!/usr/bin/env bash
# The 1 ms tick on the real instruction set: the board's handlers run under
# QEMU (Cortex-M4F) and every kind of tick must fit in 8000 core cycles with
# the wire time of its transfers. Prints the full table; fails only on the
# hard limit.
set -euo pipefail
SRC=$2
BIN=$3
for tool in qemu-system-arm arm-none-eabi-nm; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed"; exit 77
  fi
done
if [ ! -f "$SRC/build/stm32/build.ninja" ]; then
  echo "SKIP: the board build is not configured (cmake --preset stm32)"; exit 77
fi
# Rebuild the image so the table measures the handlers as they are now.
cmake --build "$SRC/build/stm32" --target veltrano-budget.elf >/dev/null
exec python3 "$SRC/tools/budget/cycle_budget.py" \
  --elf "$SRC/build/stm32/veltrano-budget.elf" \
  --plugin "$BIN/budget-insn-count.so"
