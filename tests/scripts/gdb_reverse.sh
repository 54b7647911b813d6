#!/usr/bin/env bash
# GDB running the image backwards (gdb-multiarch in batch mode): where a
# byte of the step report was written, found with a watchpoint and
# reverse-continue, and the write before it; reverse-stepi, -nexti and
# reverse-continue to a breakpoint; the start of the recorded history; the
# monitor's goto, snapshot and restore; a write in the past that forks the
# history; and a run that went back and forth that ends with the serial log
# and the summary of the run without a debugger.
set -euo pipefail
SIM=$1
SRC=$2
source "$(dirname "${BASH_SOURCE[0]}")/lib/gdb_run.sh"
step='wait 800ms; press up; wait 300ms; press up; until state=3 timeout 2s; wait 300ms'

# ------------------------------ the README's session, and back and forth
"$SIM" --image "$ELF" -e "$step" --json "$work/free.json" --serial "$work/free.txt"
start_sim "$ELF" -e "$step" --json "$work/travel.json" --serial "$work/travel.txt"
gdb_batch "$ELF" \
  -ex 'reverse-stepi' \
  -ex "break HAL_UART_Transmit if pData[0] == 'V'" -ex continue \
  -ex 'watch -l pData[11]' -ex 'reverse-continue' -ex 'bt' \
  -ex 'reverse-continue' -ex 'bt 2' -ex 'delete' \
  -ex 'reverse-stepi' -ex 'reverse-nexti' -ex 'reverse-stepi' \
  -ex 'break TIM2_IRQHandler' -ex 'reverse-continue' -ex 'p $pc' \
  -ex 'monitor time' -ex 'reverse-continue' -ex 'monitor time' -ex 'delete' \
  -ex 'monitor goto 1.2s' -ex 'monitor snapshot late' \
  -ex 'monitor goto 0.5s' -ex 'monitor snapshot early' -ex 'p uwTick' \
  -ex 'monitor restore late' -ex 'p uwTick' \
  -ex 'monitor restore early' -ex 'monitor time' -ex 'monitor restore nothing' \
  -ex detach
expect "No more reverse-execution history." "reverse at the start of the history"
expect "Old value = 49 '1'" "the watched byte seen going back over its write"
expect "in snprintf (" "the write in the report's formatting"
expect "in Envoi_Fixe (" "the write before, the previous piece's copy"
expect "Breakpoint 3, TIM2_IRQHandler" "reverse-continue to a breakpoint"
expect "at bench time 1.20" "goto forward"
expect "at bench time 0.50" "goto back"
expect "snapshot early at bench time 0.5" "snapshot"
expect "restored late: bench time 1.2" "restore ahead"
expect "restored early: bench time 0.5" "restore back"
expect "no snapshot nothing (snapshots: early late)" "restore of an unknown name"
python3 - "$work/gdb.out" <<'PY'
import re, sys
out = open(sys.argv[1]).read()
pcs = re.findall(r"^\$\d+ = \(void \(\*\)\(void\)\) (0x[0-9a-f]+) <TIM2_IRQHandler", out, re.M)
assert pcs, "reverse-continue did not stop at TIM2_IRQHandler"
# The sampling tick runs every millisecond: back to the one before.
times = [float(v) for v in re.findall(r"^bench time ([0-9.]+) s$", out, re.M)]
assert len(times) >= 2 and abs(times[0] - times[1] - 0.001) < 2e-5, \
    "two reverse-continues to TIM2_IRQHandler: %s" % times
ticks = [int(v) for v in re.findall(r"^\$\d+ = (\d+)$", out, re.M)]
assert len(ticks) == 2 and 450 < ticks[0] < 550 and 1150 < ticks[1] < 1250, \
    "uwTick at 0.5 s then at 1.2 s: %s" % ticks
PY
wait "$sim_pid" || { echo "FAIL: the run did not end well after the detach"; cat "$work/sim.err"; exit 1; }
sim_pid=
cmp "$work/free.txt" "$work/travel.txt"
python3 - "$work/free.json" "$work/travel.json" <<'PY'
import json, sys
free, travel = (json.load(open(p)) for p in sys.argv[1:])
for j in (free, travel):
    j.pop("wall_seconds")
assert free == travel, "going back and forth changed the run:\n" + "\n".join(
    "%s: %s -> %s" % (k, free.get(k), travel.get(k))
    for k in sorted(set(free) | set(travel)) if free.get(k) != travel.get(k))
PY

# ---------------------------------------- a write in the past forks
start_sim "$ELF" -e "$step" --serial "$work/fork.txt"
gdb_batch "$ELF" -ex 'monitor goto 1s' -ex 'monitor goto 0.9s' \
  -ex 'set var uwTick = 5' -ex 'stepi' -ex 'reverse-stepi' \
  -ex 'monitor goto 0.95s' -ex 'monitor goto 0.92s' -ex 'monitor press up' \
  -ex detach
expect "veltrano-sim: written in the past: the history forks at bench time 0.9" \
  "a write after going back"
expect "pressed up at 0.92" "a press in the past"
expect "the history forks at bench time 0.92" "a press in the past forks"
wait "$sim_pid" || true
sim_pid=
echo "PASS"
