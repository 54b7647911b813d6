#!/usr/bin/env bash
# Installs what the project needs from Debian's packages, if anything is
# missing. As root it runs apt-get; otherwise it prints the command and stops.
# Then Unicorn 2.1.1 for the build alone, when the system's is older (below);
# then the page's npm packages (web/package-lock.json), when they are missing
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

# The image core needs Unicorn 2.1 or newer: 2.0's stores to plain memory
# cost some 30 times more. Debian 12 has 2.0.1; Debian 13's two packages
# (2.1.1, which needs nothing newer than Debian 12's libc) are fetched with
# apt through a configuration of their own under .cache/unicorn and unpacked
# there for the build (cmake/host.cmake finds them): the system's packages
# stay as they are, and nothing else comes from Debian 13.
unicorn_version=$(pkg-config --modversion unicorn 2>/dev/null || echo 0)
unicorn_dir=.cache/unicorn
if [ "$(printf '%s\n' 2.1 "$unicorn_version" | sort -V | head -1)" != 2.1 ] &&
   ! ls "$unicorn_dir"/root/usr/lib/*/libunicorn.so.2 >/dev/null 2>&1; then
  echo "Fetching Unicorn 2.1.1 (Debian 13's libunicorn2t64, libunicorn-dev) into $unicorn_dir"
  rm -rf "$unicorn_dir"
  mkdir -p "$unicorn_dir"/lists/partial "$unicorn_dir"/archives/partial "$unicorn_dir"/root
  # The archive this system installs from, at its Debian 13 suite.
  mirror=$(apt-get indextargets --format '$(REPO_URI)' 'Identifier: Packages' |
    grep -v -- '-security' | head -1)
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] ${mirror%/} trixie main" \
    >"$unicorn_dir"/sources.list
  apt_private=(-o Dir::Etc::SourceList="$PWD/$unicorn_dir/sources.list"
    -o Dir::Etc::SourceParts=/dev/null -o Dir::State::Lists="$PWD/$unicorn_dir/lists"
    -o Dir::Cache::Archives="$PWD/$unicorn_dir/archives" -o Dir::State::Status=/dev/null
    -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= -o Debug::NoLocking=1
    -o APT::Sandbox::User="$(id -un)")
  apt-get "${apt_private[@]}" -q update >/dev/null
  (cd "$unicorn_dir"/archives &&
    apt-get "${apt_private[@]}" -q download libunicorn2t64=2.1.1\* libunicorn-dev=2.1.1\*)
  for deb in "$unicorn_dir"/archives/*.deb; do
    dpkg-deb -x "$deb" "$unicorn_dir"/root
  done
  rm -rf "$unicorn_dir"/lists "$unicorn_dir"/archives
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
