#!/usr/bin/env bash
# Accuracy of veltrano-identify over a table of simulated motors: each motor
# runs a step and a harmonic test on the bench, and the fits are compared
# with the truth. Prints figures and whether each goal is met; never fails
# on them. Usage: benchmarks/identify.sh [veltrano-sim] [seeds]
set -euo pipefail
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SIM=${1:-$src/build/host/veltrano-sim}
SEEDS=${2:-20}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
script="wait 800ms; press up; wait 600ms; press up; until state=3 timeout 2s; wait 300ms;
press down; wait 100ms; press down; until state=6 timeout 200s; wait 300ms"

# name, motor, noise, seed: one bench run each.
{
  for tau in 5 10 20 40; do
    echo "fo$tau first-order:K=30,tau=${tau}ms 0 1"
  done
  for tau in 5 20 40; do
    for s in $(seq 1 "$SEEDS"); do
      echo "fo${tau}_n3_s$s first-order:K=30,tau=${tau}ms 3 $s"
    done
  done
  echo "dc dc 0 1"
  echo "dc_L4mH dc:L=4mH 0 1"
  echo "dc_n3 dc 3 1"
} >"$work/runs"
echo "$script" >"$work/script"
start=$(date +%s)
# shellcheck disable=SC2016
xargs -P "$(( $(nproc) < 8 ? $(nproc) : 8 ))" -L 1 sh -c \
  '"$0" --motor "$2" --noise "$3" --seed "$4" --serial "$5/$1.log" --script "$5/script" >/dev/null' \
  "$SIM" < <(sed "s|\$| $work|" "$work/runs")
echo "bench runs: $(wc -l <"$work/runs") in $(( $(date +%s) - start )) s wall"
octave-cli --norc --quiet --no-window-system --path "$src/tools/octave" \
  "$src/benchmarks/identify_table.m" "$work" "$SEEDS" 2> >(grep -v execution_exception >&2)
