#!/usr/bin/env bash
# Runs the scenarios of tests/fixtures/outputs/scenarios.txt and compares
# what a user gets (serial log, LED changes, panel, summary without its
# timing and event counts, the motor's speed to 6 decimals) with the
# outputs kept there. A change of the
# simulator's inner workings must leave them identical; a change of the
# firmware's behaviour regenerates them with OUTPUTS_REGEN=1.
set -uo pipefail
SIM=$1 SRC=$2
source "$(dirname "${BASH_SOURCE[0]}")/lib/kept_outputs.sh"
dir="$SRC/tests/fixtures/outputs"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
while IFS='|' read -r name args; do
  [[ -z "$name" || "$name" == \#* ]] && continue
  out="$work/$name"
  mkdir -p "$out"
  eval "\"$SIM\" $args --serial '$out/serial' --leds '$out/leds' --json '$out/raw.json' --screen-text" \
    >"$out/screen" 2>"$out/stderr"
  echo "exit $?" >>"$out/stderr"
  normalise_summary "$out/raw.json" "$out/json"
  rm -f "$out/raw.json"
  keep_or_compare "$name" "$out" "$dir" serial leds screen json stderr || status=1
done <"$dir/scenarios.txt"
[[ $status == 0 ]] && echo "every output as kept"
exit $status
