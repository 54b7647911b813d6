#!/usr/bin/env bash
# The device header, its tables and the display font are what their
# generators make of the committed sources: regenerate them and compare.
set -euo pipefail
src=$2
command -v python3 >/dev/null || { echo "python3 not installed"; exit 77; }
command -v clang-format >/dev/null || { echo "clang-format not installed"; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/veltrano-generated.XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0
python3 "$src/tools/gen_device_header.py" "$work"
for f in stm32f334x8_regs.h stm32f334x8_tables.h; do
  if ! diff -u "$src/Drivers/CMSIS/Device/Include/$f" "$work/$f" >"$work/$f.diff"; then
    echo "FAIL: $f differs from what tools/gen_device_header.py makes:"
    head -40 "$work/$f.diff"
    status=1
  fi
done
python3 "$src/tools/gen_font.py" "$work/ssd1306_fonts.cpp"
if ! diff -u "$src/Drivers/ssd1306/ssd1306_fonts.cpp" "$work/ssd1306_fonts.cpp" >"$work/font.diff"; then
  echo "FAIL: ssd1306_fonts.cpp differs from what tools/gen_font.py makes:"
  head -40 "$work/font.diff"
  status=1
fi
[ "$status" -eq 0 ] && echo "generated files match their generators"
exit "$status"
