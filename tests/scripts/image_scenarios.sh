#!/usr/bin/env bash
# The end-to-end scenarios of tests/fixtures/outputs/scenarios.txt, run on
# both cores (host build and flashed image) and compared with the
# tolerances of the image: banner, panel, LED patterns identical, step
# samples within 1 count, gains within 0.02 dB (beyond only by the sampling
# delay's own effect), phases within 0.1 degree of a constant sampling
# delay, regulation lines well formed with speeds within 1 count (2 only
# inside the other core's own span), no malformed frame. Every difference
# found is printed with its cause (tests/scripts/compare_cores.py).
set -euo pipefail
SIM=$(realpath "$1")
SRC=$2
if [ ! -f "$SRC/build/stm32/build.ninja" ]; then
  echo "SKIP: the board build is not configured (cmake --preset stm32)"; exit 77
fi
cmake --build "$SRC/build/stm32" --target veltrano.elf >/dev/null
ELF=$SRC/build/stm32/veltrano.elf
work=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT; echo "work: $work"

# One line per run: core, scenario, options. A script gets 600 ms more at
# its end on both cores: the image's panel follows a state change only
# after its redraw, which takes the CPU a few hundred milliseconds.
n=0
while IFS='|' read -r name args; do
  [[ -z "$name" || "$name" == \#* ]] && continue
  args=$(sed -E "s/-e '([^']*)'/-e '\\1; wait 600ms'/" <<<"$args")
  for core in host image; do
    extra=""
    [[ $core == image ]] && extra="--image $ELF"
    out="$work/$core/$name"
    mkdir -p "$out"
    n=$((n + 1))
    {
      echo "cd '$out'"
      echo "\"$SIM\" $extra $args --serial serial --leds leds --json json --screen-text >screen 2>stderr"
      echo 'echo "exit $?" >>stderr'
    } >"$work/job$n.sh"
  done
done <"$SRC/tests/fixtures/outputs/scenarios.txt"
ls "$work"/job*.sh | xargs -P "${IMAGE_SCENARIO_JOBS:-2}" -n 1 bash
exec python3 "$SRC/tests/scripts/compare_cores.py" "$work/host" "$work/image"
