#!/usr/bin/env bash
# The bench's page in a real browser: Debian's chromium, headless, driven by
# puppeteer-core (web/test/page.test.mjs) against `veltrano-sim --web` on a
# free port. Leaves a screenshot of the page in the build directory.
set -euo pipefail
SIM=$1
SRC=$2
BUILD=$3
CHROMIUM=$(command -v chromium || true)
if [ -z "$CHROMIUM" ]; then
  echo "SKIP: chromium is not installed"; exit 77
fi
if ! command -v node >/dev/null; then
  echo "SKIP: node is not installed"; exit 77
fi
if [ ! -d "$SRC/web/node_modules/puppeteer-core" ]; then
  echo "FAIL: web/node_modules is missing: run scripts/setup.sh"; exit 1
fi
CHROMIUM=$CHROMIUM exec node "$SRC/web/test/page.test.mjs" "$SIM" "$BUILD"
