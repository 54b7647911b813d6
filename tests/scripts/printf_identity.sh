#!/usr/bin/env bash
# The image prints its floats through picolibc's float-only formatted
# output: on the Cortex-M4F (QEMU), every float format the reports and the
# screen use gives the same text through it as through the double one, at
# every rounding boundary of the values they print and over a million
# cases in all.
set -euo pipefail
SRC=$2
if [ ! -f "$SRC/build/stm32/build.ninja" ]; then
  echo "SKIP: the board build is not configured (cmake --preset stm32)"; exit 77
fi
if ! command -v qemu-system-arm >/dev/null; then
  echo "SKIP: qemu-system-arm is not installed"; exit 77
fi
cmake --build "$SRC/build/stm32" --target veltrano-printf-identity.elf >/dev/null
# Semihosting output arrives on QEMU's standard error.
out=$(timeout 300 qemu-system-arm -M mps2-an386 -nographic -monitor none \
  -serial none -semihosting-config enable=on,target=native \
  -kernel "$SRC/build/stm32/veltrano-printf-identity.elf" 2>&1) || {
  echo "FAIL: the two formatted outputs differ"; echo "$out"; exit 1; }
echo "$out"
grep -q "differing: 0$" <<<"$out" || { echo "FAIL: no result"; exit 1; }
