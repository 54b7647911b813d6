#!/usr/bin/env bash
# GDB on the emulated image (gdb-multiarch in batch mode): the core starts
# halted at its reset vector; a breakpoint on the tick handler, uwTick
# advancing across a continue, a line stepped over, a float register, a
# watchpoint, an interrupt of a running core, monitor commands, the bench's
# clock standing still while halted, a peripheral read twice without side
# effect, a detach after which the run goes on to its end; and a start-up
# fault seen as a signal where Error_Handler stops.
set -euo pipefail
SIM=$1
SRC=$2
source "$(dirname "${BASH_SOURCE[0]}")/lib/gdb_run.sh"

# ------------------------------------------------------------ a session
start_sim "$ELF" --until 3s --json "$work/run.json"
gdb_batch "$ELF" \
  -ex 'p $pc' \
  -ex 'break SysTick_Handler' -ex continue \
  -ex 'p/x *(unsigned *)0xE000E010' -ex 'p/x *(unsigned *)0xE000E010' \
  -ex 'p uwTick' -ex continue -ex 'p uwTick' \
  -ex 'monitor time' -ex 'shell sleep 0.3' -ex 'monitor time' \
  -ex next -ex 'info line *$pc' -ex 'p $s0' -ex 'p/x $xpsr' \
  -ex 'delete' -ex 'watch uwTick' -ex continue -ex 'delete' \
  -ex 'rwatch uwTick' -ex continue -ex 'delete' \
  -ex 'awatch uwTick' -ex continue -ex 'delete' \
  -ex 'monitor press up' \
  -ex detach
expect "<Reset_Handler" "the run starts at the reset vector"
expect "Breakpoint 1, SysTick_Handler" "breakpoint on the tick handler"
python3 - "$work/gdb.out" <<'PY'
import re, sys
out = open(sys.argv[1]).read()
def values(pattern):
    return [m.group(1) for m in re.finditer(pattern, out, re.M)]
ticks = [int(v) for v in values(r"^\$\d+ = (\d+)$")][:2]
assert len(ticks) == 2 and ticks[1] > ticks[0], "uwTick did not advance: %s" % ticks
ctrl = values(r"^\$\d+ = (0x[0-9a-f]+)$")[:2]
assert len(ctrl) == 2 and ctrl[0] == ctrl[1] and int(ctrl[0], 16) & (1 << 16), \
    "SysTick CTRL read twice by the debugger: %s (COUNTFLAG must stay)" % ctrl
times = values(r"^bench time ([0-9.]+) s$")
assert len(times) == 2 and times[0] == times[1], "bench time moved while halted: %s" % times
line = re.search(r"^Line (\d+) of \"([^\"]+)\"", out, re.M)
assert line and not (line.group(2).endswith("stm32f3xx_it.cpp") and line.group(1) == "64"), \
    "next did not leave the handler's line"
assert re.search(r"^\$6 = -?[0-9.e+-]+$", out, re.M), "$s0"
assert "Hardware watchpoint 2: uwTick" in out and "New value = " in out, "watchpoint"
assert re.search(r"Hardware read watchpoint 3: uwTick\s+Value = \d+", out), "rwatch"
assert re.search(r"Hardware access \(read/write\) watchpoint 4: uwTick\s+(Value|Old value) = \d+", out), "awatch"
assert "pressed up at " in out, "monitor press"
assert "detached" in out, "detach"
PY
wait "$sim_pid" || { echo "FAIL: the run did not end well after the detach"; cat "$work/sim.err"; exit 1; }
sim_pid=
python3 - "$work/run.json" <<'PY'
import json, sys
j = json.load(open(sys.argv[1]))
assert j["end"] == "time-limit", j["end"]
assert abs(j["simulated_seconds"] - 3.0) < 1e-6, j["simulated_seconds"]
PY

# ------------- a debugged run goes exactly as an undebugged one
"$SIM" --image "$ELF" --until 700ms --json "$work/free.json" --serial "$work/free.txt"
start_sim "$ELF" --until 700ms --json "$work/debugged.json" --serial "$work/debugged.txt"
gdb_batch "$ELF" -ex 'break SysTick_Handler' -ex continue -ex continue \
  -ex stepi -ex stepi -ex next -ex delete -ex 'break HAL_Delay' -ex continue \
  -ex delete -ex 'watch uwTick' -ex continue -ex delete \
  -ex 'shell sleep 0.2' -ex detach
wait "$sim_pid"
sim_pid=
cmp "$work/free.txt" "$work/debugged.txt"
python3 - "$work/free.json" "$work/debugged.json" <<'PY'
import json, sys
free, debugged = (json.load(open(p)) for p in sys.argv[1:])
for j in (free, debugged):
    j.pop("wall_seconds")
# A halt inside a polling loop may move by one pass where the core's spin
# is seen (the loop's blocks are cut at the halt): the executed cycles may
# differ by that pass (a HAL wait's pass also reads SysTick's count flag and
# the tick); everything the bench shows is the same.
fc, dc = free.pop("cpu"), debugged.pop("cpu")
assert abs(fc["cycles"] - dc["cycles"]) <= 96, (fc["cycles"], dc["cycles"])
# The handlers stopped in and stepped through cost what they cost free.
assert fc["SysTick"] == dc["SysTick"], (fc["SysTick"], dc["SysTick"])
assert free == debugged, "the debugger changed the run:\n" + "\n".join(
    "%s: %s -> %s" % (k, free.get(k), debugged.get(k))
    for k in sorted(set(free) | set(debugged)) if free.get(k) != debugged.get(k))
PY

# ------------------------- Ctrl-C on a running core, then a kill
start_sim "$ELF" --until 200s
# --foreground: timeout(1) otherwise passes the signal on to its child and
# again to its whole group, and a second Ctrl-C makes GDB give up the
# connection.
timeout --foreground 120 gdb-multiarch -nx -batch -ex "set confirm off" \
  -ex "target remote 127.0.0.1:$port" -ex continue -ex 'monitor time' \
  -ex 'monitor screen' -ex kill "$ELF" >"$work/gdb.out" 2>&1 &
gdb_pid=$!
# Interrupted once it runs the core: a loaded machine may take seconds to
# connect, and the frame shown on connecting comes just before the continue.
for _ in $(seq 600); do
  grep -qF "Reset_Handler" "$work/gdb.out" 2>/dev/null && break
  sleep 0.1
done
sleep 1
kill -INT "$gdb_pid"
wait "$gdb_pid" || true
expect "Program received signal SIGINT" "Ctrl-C halts the running core"
expect "bench time " "the bench time after the halt"
expect "  Veltrano v.0.5" "the panel, from the monitor"
status=0
wait "$sim_pid" || status=$?
sim_pid=
grep -q "debugger-kill" "$work/sim.err" || { echo "FAIL: kill"; cat "$work/sim.err"; exit 1; }
if [ "$status" != 1 ]; then
  echo "FAIL: a run killed by the debugger ends with status 1, not $status"; exit 1
fi

# ------------------------------------------------- a fault under GDB
start_sim "$ELF" --fault usart-no-teack
gdb_batch "$ELF" -ex continue -ex bt -ex continue
expect "Program received signal SIGABRT" "Error_Handler seen as a signal"
expect "Error_Handler" "the stop is in Error_Handler"
expect "MX_USART2_UART_Init" "the failing set-up is on the stack"
expect "exited with code 01" "the run then ends"
status=0
wait "$sim_pid" || status=$?
sim_pid=
if [ "$status" != 1 ]; then
  echo "FAIL: a fault under the debugger must end with status 1, not $status"; exit 1
fi
echo "ok"
