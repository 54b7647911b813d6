# The comparison shared by the scripts that check a run's outputs against
# the ones kept in the repository (sourced, not a test of its own).

# Writes the run's JSON summary without what changes from run to run (its
# wall time, event and access counts, the named keys of "cpu") and the
# motor's speed to 6 decimals: integrated exactly or stepped, it differs in
# its last digits only.
normalise_summary() { # normalise_summary RAW OUT [CPU_KEY...]
  python3 - "$@" <<'PY'
import json, sys
j = json.load(open(sys.argv[1]))
for key in ("wall_seconds", "events", "register_accesses"):
    j.pop(key, None)
for key in sys.argv[3:]:
    j.get("cpu", {}).pop(key, None)
if "motor" in j:
    j["motor"]["speed_counts"] = round(j["motor"]["speed_counts"], 6)
json.dump(j, open(sys.argv[2], "w"), indent=1, sort_keys=True)
PY
}

# With OUTPUTS_REGEN=1, keeps OUT's files as KEPT/NAME; otherwise compares
# each FILE with the kept one, shows every difference and returns 1 if any.
keep_or_compare() { # keep_or_compare NAME OUT KEPT FILE...
  local name=$1 out=$2 kept=$3 f differs=0; shift 3
  if [[ "${OUTPUTS_REGEN:-}" == 1 ]]; then
    mkdir -p "$kept/$name"
    cp "$out"/* "$kept/$name/"
    echo "regenerated $name"
    return 0
  fi
  for f in "$@"; do
    if ! cmp -s "$out/$f" "$kept/$name/$f"; then
      echo "FAIL: $name: $f differs"
      diff <(head -c 200000 "$kept/$name/$f") <(head -c 200000 "$out/$f") | head -20
      differs=1
    fi
  done
  return $differs
}
