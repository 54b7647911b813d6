#!/usr/bin/env bash
# Runs one bench script of the acceptance suite on one core, its JUnit file
# into the build's bench-junit/ (and, on the image, its coverage added to
# the build's bench-coverage.info); skipped (77) when the board image is
# not built.
# Usage: run_bench.sh SIM ELF BUILD_DIR host|image SCRIPT [TAG [OPTION...]]
set -euo pipefail
sim=$1 elf=$2 build=$3 core=$4 script=$5
tag=${6:-}
shift 5
[ $# -gt 0 ] && shift
name=$(basename "$script" .bench)${tag:+.$tag}
mkdir -p "$build/bench-junit"
args=(--script "$script" --junit "$build/bench-junit/$name.$core.xml" "$@")
if [ "$core" = image ]; then
  if [ ! -f "$elf" ]; then
    echo "no board image at $elf (cmake --build build/stm32)" >&2
    exit 77
  fi
  args+=(--image "$elf" --coverage "$build/bench-coverage.info")
fi
exec "$sim" "${args[@]}"
