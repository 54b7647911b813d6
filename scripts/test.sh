#!/usr/bin/env bash
# Builds both images (the board's and the simulated bench's) and runs every
# test: the unit and bench tests under the sanitizers, the board-image checks
# and the script-driven end-to-end tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
cmake --preset stm32
cmake --build build/stm32 -j "$jobs"
cmake --preset host
cmake --build build/host -j "$jobs"
ctest --test-dir build/host --output-on-failure -j "$jobs"
# The bench-script suite on the image alone, two at a time: its time, its
# JUnit files (build/host/bench-junit/) and the image's coverage under it
# (build/host/bench-coverage.info, rendered in build/host/bench-coverage-html/).
bash benchmarks/bench_scripts.sh build/host
