#!/usr/bin/env bash
# Runs the scenarios of tests/fixtures/outputs/scenarios.txt and compares
# what a user gets (serial log, LED changes, panel, summary without its
# timing and event counts, the motor's speed to 6 decimals) with the
# outputs kept there. A change of the
# simulator's inner workings must leave them identical; a change of the
# firmware's behaviour regenerates them with OUTPUTS_REGEN=1.
set -uo pipefail
SIM=$1 SRC=$2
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
  python3 - "$out/raw.json" "$out/json" <<'PY'
import json, sys
j = json.load(open(sys.argv[1]))
for key in ("wall_seconds", "events", "register_accesses"):
    j.pop(key, None)
# The motor's state as a float: integrated exactly or stepped, it differs
# in its last digits only.
if "motor" in j:
    j["motor"]["speed_counts"] = round(j["motor"]["speed_counts"], 6)
json.dump(j, open(sys.argv[2], "w"), indent=1, sort_keys=True)
PY
  rm -f "$out/raw.json"
  if [[ "${OUTPUTS_REGEN:-}" == 1 ]]; then
    mkdir -p "$dir/$name"
    cp "$out"/* "$dir/$name/"
    echo "regenerated $name"
    continue
  fi
  for f in serial leds screen json stderr; do
    if ! cmp -s "$out/$f" "$dir/$name/$f"; then
      echo "FAIL: $name: $f differs"
      diff <(head -c 200000 "$dir/$name/$f") <(head -c 200000 "$out/$f") | head -20
      status=1
    fi
  done
done <"$dir/scenarios.txt"
[[ $status == 0 ]] && echo "every output as kept"
exit $status
