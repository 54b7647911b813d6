#!/usr/bin/env bash
# Builds the simulated bench and runs the instrument on it. Without
# arguments it powers the firmware up, runs a step test and prints what the
# terminal received and what the panel shows; with arguments they go to
# veltrano-sim as they stand (try --interactive in a terminal); --image
# alone runs the same step test on the board image (emulated Cortex-M4F).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset host >/dev/null
cmake --build build/host --target veltrano-sim >/dev/null
# --image alone: the same step test on the board image, emulated.
image=()
if [ $# -eq 1 ] && [ "$1" = --image ]; then
  cmake --preset stm32 >/dev/null
  cmake --build build/stm32 --target veltrano.elf >/dev/null
  image=(--image build/stm32/veltrano.elf)
  shift
fi
if [ $# -eq 0 ]; then
  set -- "${image[@]}" -e "wait 800ms; press up; wait 300ms; press up; until state=3 timeout 2s; wait 300ms" \
    --serial - --screen-text
fi
exec build/host/veltrano-sim "$@"
