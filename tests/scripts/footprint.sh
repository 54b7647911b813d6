#!/usr/bin/env bash
# Flash and RAM of the board image by component; fails only when the image
# does not fit the part.
set -euo pipefail
SRC=$2
MAP=$SRC/build/stm32/veltrano.map
if [ ! -f "$MAP" ]; then
  echo "SKIP: $MAP not built (cmake --preset stm32 && cmake --build build/stm32)"; exit 77
fi
exec python3 "$SRC/tools/budget/footprint.py" "$MAP"
