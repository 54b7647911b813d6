#!/usr/bin/env bash
# A step test on the simulated bench with a first-order motor of known gain
# and time constant, captured from the serial link: veltrano-plot must find
# them again from the log.
set -uo pipefail
SIM=$1 SRC=$2
for tool in octave-cli gnuplot; do
  if ! command -v $tool >/dev/null; then
    echo "SKIP: $tool is not installed (scripts/setup.sh)"; exit 77
  fi
done
help=$("$SIM" --help 2>&1)
for option in --serial --motor; do
  if ! grep -q -- "$option" <<<"$help"; then
    echo "SKIP: veltrano-sim has no $option option yet"; exit 77
  fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

noise=()
grep -q -- "--noise" <<<"$help" && noise=(--noise 0)
# Armed long enough (10 tau) to start from the steady speed at 40 %.
if ! "$SIM" --motor first-order:K=30,tau=40ms "${noise[@]}" --serial "$work/step.log" \
     -e "wait 600ms; press up; wait 400ms; press up; until state=3 timeout 5s; wait 200ms" \
     >"$work/sim.out" 2>&1; then
  echo "FAIL: the step test did not run: $(cat "$work/sim.out")"; exit 1
fi
if ! grep -q "Vitesse = \[" "$work/step.log"; then
  echo "SKIP: the bench sends no step report yet"; exit 77
fi
if ! "$SRC/tools/veltrano-plot" "$work/step.log" >"$work/plot.out" 2>"$work/plot.err"; then
  echo "FAIL: veltrano-plot: $(cat "$work/plot.err")"; exit 1
fi
cat "$work/plot.out"
[ -s "$work/step-step.png" ] || { echo "FAIL: no step.png"; exit 1; }
awk '/^fit:/ { found = 1
       if ($4 < 29.4 || $4 > 30.6) { print "FAIL: K = " $4 ", not 30"; bad = 1 }
       if ($8 < 38.8 || $8 > 41.2) { print "FAIL: tau = " $8 " ms, not 40"; bad = 1 } }
     END { if (!found) print "FAIL: no fit printed"; exit !found || bad }' "$work/plot.out" ||
  exit 1
echo "bench step test: K and tau found again from the captured log: ok"
