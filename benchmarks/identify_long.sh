#!/usr/bin/env bash
# Time and peak memory of veltrano-identify and veltrano-plot on long
# captures (an hour of regulation is about 40 MB): logs of 1 to 100 MB made
# from a bench log by long_log.py, each tool run once per size; then logs
# of nothing but reports, repeated (REPORT_SIZES, default 1 and 10 MB). Prints the
# figures, their cost per megabyte (flat when both grow linearly with the
# size) and whether the goal (100 MB in at most 30 s and 300 MB) is met;
# never fails on them. Usage: benchmarks/identify_long.sh [BENCH.log] [MB...]
set -euo pipefail
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
base=${1:-$src/tests/fixtures/identify/dc.log}
shift || true
sizes=${*:-1 10 30 100}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Wall time (s) and peak resident memory (MB) of one command.
measure() {
  python3 - "$@" <<'PY'
import resource, subprocess, sys, time
start = time.monotonic()
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
wall = time.monotonic() - start
print("%.2f %.0f" % (wall, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024))
PY
}

printf "# %-18s %8s %10s %9s %10s %12s\n" tool "log MB" "wall s" "peak MB" "s per MB" "MB per MB"
declare -A idle_wall idle_peak
for tool in veltrano-identify veltrano-plot; do
  read -r w p < <(measure "$src/tools/$tool" --no-png "$base")
  idle_wall[$tool]=$w
  idle_peak[$tool]=$p
  printf "  %-18s %8s %10s %9s\n" "$tool" "$(stat -c %s "$base" | awk '{printf "%.3f", $1 / 1e6}')" "$w" "$p"
done
# kind (regulation|reports), size in MB
run_size() {
  python3 "$src/benchmarks/long_log.py" "$base" "$work/long.log" "$2" "$1"
  for tool in veltrano-identify veltrano-plot; do
    read -r wall peak < <(measure "$src/tools/$tool" --no-png "$work/long.log")
    awk -v t="$tool" -v mb="$2" -v w="$wall" -v p="$peak" -v iw="${idle_wall[$tool]}" \
        -v ip="${idle_peak[$tool]}" -v kind="$1" 'BEGIN {
      printf "  %-18s %8s %10s %9s %10.3f %12.2f\n", t, mb, w, p, (w - iw) / mb, (p - ip) / mb
      if (mb == 100)
        printf "# %s, 100 MB of %s: goal at most 30 s and 300 MB: met: %s\n", t, kind,
               (w <= 30 && p <= 300) ? "yes" : "no"
    }'
  done
  rm -f "$work/long.log"
}
echo "# a regulation, then the reports"
for mb in $sizes; do
  run_size regulation "$mb"
done
echo "# reports only"
for mb in ${REPORT_SIZES:-1 10}; do
  run_size reports "$mb"
done
echo "# s per MB, MB per MB: the wall time and the peak above the short log's (first lines), per megabyte"
