#!/usr/bin/env bash
# The acceptance suite of bench scripts (tests/bench/*.bench) on the image,
# two at a time as on a two-core CI machine: prints its wall time, then the
# coverage of the image it produced (tools/bench-coverage) and where the
# JUnit files and the HTML report are.
# Usage: benchmarks/bench_scripts.sh [BUILD_DIR]   (default build/host)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/host}
start=$(date +%s%N)
ctest --test-dir "$build" -R '^bench\..*\.image$' -j 2 --output-on-failure >"$build/bench-scripts.log" 2>&1 ||
  { cat "$build/bench-scripts.log"; exit 1; }
ms=$((($(date +%s%N) - start) / 1000000))
tests=$(grep -cE 'bench\..*\.image .* Passed' "$build/bench-scripts.log" || true)
printf 'bench-script suite on the image: %s runs in %d.%03d s of wall time (2 jobs; goal: 20 s)\n' \
  "$tests" $((ms / 1000)) $((ms % 1000))
tools/bench-coverage "$build/bench-coverage.info" "$build/bench-coverage-html"
echo "JUnit files: $build/bench-junit/*.xml"
