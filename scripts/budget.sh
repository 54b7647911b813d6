#!/usr/bin/env bash
# The engineering figures of the board image: the cycle budget of every
# kind of tick (measured under QEMU), the worst-case stack and the
# footprint by component. Builds what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset stm32 >/dev/null
cmake --build build/stm32 -j6 >/dev/null
cmake --preset host >/dev/null
cmake --build build/host -j6 --target budget-insn-count >/dev/null
status=0
python3 tools/budget/cycle_budget.py --elf build/stm32/veltrano-budget.elf \
  --plugin build/host/budget-insn-count.so || status=1
echo
python3 tools/budget/stack_usage.py --elf build/stm32/veltrano.elf \
  --su-dir build/stm32/CMakeFiles/veltrano.elf.dir || status=1
echo
python3 tools/budget/footprint.py build/stm32/veltrano.map || status=1
exit $status
