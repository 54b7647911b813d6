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
