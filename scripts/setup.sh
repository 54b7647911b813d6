#!/usr/bin/env bash
# Installs what the project needs from Debian's packages, if anything is
# missing. As root it runs apt-get; otherwise it prints the command and stops.
# Then the page's npm packages (web/package-lock.json), when they are missing
# or older than the lock file.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  cmake ninja-build g++ python3 pkg-config
  googletest libgtest-dev libcli11-dev nlohmann-json3-dev libpng-dev libncurses-dev
  gcc-arm-none-eabi binutils-arm-none-eabi picolibc-arm-none-eabi libstdc++-arm-none-eabi-picolibc
  octave octave-control gnuplot-nox fonts-dejavu-core picocom socat tmux qemu-system-arm
  libunicorn-dev gdb-multiarch sigrok-cli libboost-dev chromium nodejs clang-format
  libdw-dev lcov
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Debian ships npm apart from nodejs; other builds of nodejs carry their own.
if ! command -v npm >/dev/null; then
  missing+=(npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages. Install them with:" >&2
    echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The page's charting library and the browser test's driver, exactly as
# locked; no install scripts run (neither package needs one).
lock_sum=$(sha256sum web/package-lock.json | cut -d' ' -f1)
stamp=web/node_modules/.veltrano-lock-sha256
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$lock_sum" ]; then
  echo "Installing the page's npm packages (web/)"
  (cd web && npm ci --no-audit --no-fund --ignore-scripts)
  echo "$lock_sum" > "$stamp"
fi
