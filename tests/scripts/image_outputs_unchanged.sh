#!/usr/bin/env bash
# Runs the scenarios of tests/fixtures/outputs/scenarios.txt on the flashed
# image and compares everything a user gets (serial log, LED changes, panel,
# cycle profile, summary without its wall time and access counts, and the
# handlers' trace by its digest) with what the image core gave when these
# were kept (tests/fixtures/image-outputs). A change of the emulated core's
# inner workings must leave them identical; a change of the firmware or of
# the cycle model regenerates them with OUTPUTS_REGEN=1.
set -uo pipefail
SIM=$(realpath "$1")
SRC=$(realpath "$2")
source "$(dirname "${BASH_SOURCE[0]}")/lib/kept_outputs.sh"
if [ ! -f "$SRC/build/stm32/build.ninja" ]; then
  echo "SKIP: the board build is not configured (cmake --preset stm32)"; exit 77
fi
cmake --build "$SRC/build/stm32" --target veltrano.elf >/dev/null || exit 1
ELF=$SRC/build/stm32/veltrano.elf
dir="$SRC/tests/fixtures/image-outputs"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

n=0
while IFS='|' read -r name args; do
  [[ -z "$name" || "$name" == \#* ]] && continue
  out="$work/$name"
  mkdir -p "$out"
  n=$((n + 1))
  {
    echo "cd '$out'"
    echo "\"$SIM\" --image '$ELF' $args --serial serial --leds leds --json raw.json --profile profile --vcd handlers.vcd --vcd-signals handlers --screen-text >screen 2>stderr"
    echo 'echo "exit $?" >>stderr'
    echo "sed -i 's|$ELF|ELF|' profile"
    echo 'sha256sum <handlers.vcd | cut -d" " -f1 >vcd.sha256 && rm -f handlers.vcd'
  } >"$work/job$n.sh"
done <"$SRC/tests/fixtures/outputs/scenarios.txt"
ls "$work"/job*.sh | xargs -P "${IMAGE_SCENARIO_JOBS:-2}" -n 1 bash

status=0
for out in "$work"/*/; do
  out=${out%/}
  name=$(basename "$out")
  normalise_summary "$out/raw.json" "$out/json" sram_accesses
  rm -f "$out/raw.json"
  keep_or_compare "$name" "$out" "$dir" serial leds screen json stderr profile vcd.sha256 || status=1
done
[[ $status == 0 ]] && echo "every output of the image as kept"
exit $status
