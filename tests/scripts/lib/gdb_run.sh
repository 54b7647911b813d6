# The frame shared by the GDB scripts (sourced, not a test of its own): it
# skips without gdb-multiarch or the board build, builds the board image
# ($ELF), makes $work (removed at exit with any simulator left running) and
# gives the helpers below. Needs $SIM and $SRC.

if ! command -v gdb-multiarch >/dev/null; then
  echo "SKIP: gdb-multiarch is not installed"; exit 77
fi
if [ ! -f "$SRC/build/stm32/build.ninja" ]; then
  echo "SKIP: the board build is not configured (cmake --preset stm32)"; exit 77
fi
cmake --build "$SRC/build/stm32" --target veltrano.elf >/dev/null
ELF=$SRC/build/stm32/veltrano.elf
work=$(mktemp -d)
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $1"; cat "$work/gdb.out" "$work/sim.err" 2>/dev/null; exit 1; }

# Starts the simulator on IMAGE with a debugger port of the system's
# choosing and sets $port once it listens.
start_sim() { # start_sim IMAGE ARGS...
  local image=$1; shift
  # Made first: the loop may read it before the simulator's shell opens it,
  # and a sed that fails ends the script (set -e).
  : >"$work/sim.err"
  "$SIM" --image "$image" --gdb 0 "$@" 2>"$work/sim.err" &
  sim_pid=$!
  port=
  for _ in $(seq 300); do
    port=$(sed -n 's/.*GDB server on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/sim.err")
    [ -n "$port" ] && return 0
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.1
  done
  fail "no GDB server announced"
}

gdb_batch() { # gdb_batch ELF ARGS...
  local elf=$1; shift
  timeout 120 gdb-multiarch -nx -batch -ex "set confirm off" \
    -ex "set pagination off" -ex "target remote 127.0.0.1:$port" "$@" \
    "$elf" >"$work/gdb.out" 2>&1 || fail "gdb-multiarch failed"
}

expect() { # expect TEXT WHAT
  grep -qF -- "$1" "$work/gdb.out" || fail "$2: no \"$1\" in GDB's output"
}
