#!/usr/bin/env bash
# GDB (gdb-multiarch in batch mode) on the emulated image as a probe sees
# the board: `load` through the memory map; a reset from the monitor and
# through AIRCR, the run back at main and its banner sent again; DWT's cycle counter against the core's
# count; the memory map; breakpoints refused off code; steps in HAL_Delay's
# wait that stay out of the tick's handler unless told; a BKPT, a
# semihosting image and a handler that never returns, with and without a
# debugger; a bus error as SIGBUS; the firmware's own resets; a second
# debugger after the first detached.
set -euo pipefail
SIM=$1
SRC=$2
source "$(dirname "${BASH_SOURCE[0]}")/lib/gdb_run.sh"
IMAGES=$SRC/tests/fixtures/images

sim_status() { # waits for the simulator; its status in $status
  status=0
  wait "$sim_pid" || status=$?
  sim_pid=
}

# ---------------------------- reset, debug unit, memory map, the probe's set
start_sim "$ELF" --until 2s --serial "$work/serial.txt"
gdb_batch "$ELF" \
  -ex 'info mem' -ex load -ex 'compare-sections' \
  -ex 'break main' -ex continue \
  -ex 'tbreak Gestion_Rapports' -ex continue -ex 'p *hadc1.Instance' \
  -ex 'monitor reset halt' -ex 'maintenance flush register-cache' \
  -ex 'p $pc' -ex continue \
  -ex 'p/x *(unsigned *)0xE000EDF0' \
  -ex 'set *(unsigned *)0xE000EDFC = 0x01000000' \
  -ex 'set *(unsigned *)0xE0001000 = 1' \
  -ex 'p *(unsigned *)0xE0001004' -ex 'monitor cycles' -ex 'monitor time' \
  -ex next -ex next \
  -ex 'p *(unsigned *)0xE0001004' -ex 'monitor cycles' -ex 'monitor time' \
  -ex 'x/4xw 0xE00FF000' -ex 'x/16xw 0x50000000' \
  -ex 'break *0x20000100' -ex 'next' -ex 'delete 3' \
  -ex 'set *(unsigned *)0xE000ED0C = 0x05FA0004' \
  -ex 'maintenance flush register-cache' -ex 'p $pc' \
  -ex continue -ex detach
expect "0x08000000 0x08010000 flash blocksize 0x800" "info mem: flash and its page"
expect "0x20000000 0x20003000 rw" "info mem: SRAM"
expect "system reset: the core halted at its reset vector" "monitor reset halt"
expect "Start address 0x" "load programs flash through the memory map"
[ "$(grep -c ': matched.$' "$work/gdb.out")" -ge 4 ] || fail "compare-sections after load"
expect "Cannot insert breakpoint 3" "a breakpoint in SRAM is refused"
expect "RESERVED0 = {0}, SMPR1 = " "p *hadc1.Instance, its reserved words read 0"
python3 - "$work/gdb.out" <<'PY'
import re, sys
out = open(sys.argv[1]).read()
pcs = re.findall(r"^\$\d+ = \(void \(\*\)\((?:void)?\)\) 0x[0-9a-f]+ <(\w+)", out, re.M)
assert pcs == ["Reset_Handler()", "Reset_Handler()"] or pcs == ["Reset_Handler", "Reset_Handler"], \
    "p $pc after the resets: %s" % pcs
assert out.count("Breakpoint 1, main ()") == 3, "main reached after each reset"
dhcsr = re.search(r"^\$\d+ = (0x[0-9a-f]+)$", out, re.M)
assert dhcsr and int(dhcsr.group(1), 16) & 0x30001 == 0x30001, \
    "DHCSR: C_DEBUGEN, S_HALT, S_REGRDY: %s" % dhcsr
counts = [int(v) for v in re.findall(r"^\$\d+ = (\d+)$", out, re.M)]
cycles = [int(v) for v in re.findall(r"^core cycles (\d+)$", out, re.M)]
times = [float(v) for v in re.findall(r"^bench time ([0-9.]+) s$", out, re.M)]
assert len(counts) == 2 and len(cycles) == 2 and len(times) == 2, (counts, cycles, times)
d = counts[1] - counts[0]
assert d > 0 and d == cycles[1] - cycles[0], \
    "CYCCNT across two next: %d, the core's count: %d" % (d, cycles[1] - cycles[0])
# At 8 MHz, the bench time across the same steps (within a cycle's 125 ns).
assert abs(d - (times[1] - times[0]) * 8e6) <= 2, (d, times)
assert "0xe00ff000:\t0xfff0f003\t0xfff02003\t0xfff03003" in out, "ROM table"
assert re.search(r"^0x50000030:(\t0x[0-9a-f]{8}){4}$", out, re.M), "x/16xw of ADC1"
PY
sim_status
[ "$status" = 0 ] || fail "the run after the detach: status $status"
banners=$(grep -c "Karsolen" "$work/serial.txt")
[ "$banners" = 2 ] || fail "the banner sent $banners times, not twice (one reset after it)"

# ------------- what VS Code's Cortex-Debug does on launch (external server)
start_sim "$ELF" --until 1s
timeout 120 gdb-multiarch -nx -batch -ex "set confirm off" \
  -ex "target extended-remote 127.0.0.1:$port" -ex load \
  -ex 'monitor reset halt' -ex 'tbreak main' -ex continue -ex detach \
  "$ELF" >"$work/gdb.out" 2>&1 || fail "gdb-multiarch (extended-remote) failed"
expect "Start address 0x" "launch: load"
expect "main () at " "launch: run to main"
sim_status
[ "$status" = 0 ] || fail "after the launch's detach: status $status"

# -------------------------------- steps in HAL_Delay's wait, then a second
# debugger once the first detached
cat >"$work/steps.gdb" <<'GDB'
set $in_handler = 0
set $i = 0
while $i < 40
  next
  if ($xpsr & 0x1ff) != 0
    set $in_handler = $in_handler + 1
  end
  set $i = $i + 1
end
printf "steps in a handler: %d\n", $in_handler
GDB
start_sim "$ELF" --until 60s --realtime
# The tick made pending (ICSR PENDSTSET) before a step: kept pending by
# default, taken by the step once steps take interrupts.
gdb_batch "$ELF" -ex 'break HAL_Delay' -ex continue -ex 'delete' \
  -ex 'monitor step-interrupts' -ex "source $work/steps.gdb" \
  -ex 'set *(unsigned *)0xE000ED04 = 0x04000000' \
  -ex stepi -ex 'printf "after a step: exception %d\n", $xpsr & 0x1ff' \
  -ex 'monitor step-interrupts on' \
  -ex stepi -ex 'printf "after a step: exception %d\n", $xpsr & 0x1ff' \
  -ex 'monitor step-interrupts off' -ex detach
expect "steps keep interrupts pending" "steps mask interrupts by default"
python3 - "$work/gdb.out" <<'PY'
import re, sys
out = open(sys.argv[1]).read()
n = [int(v) for v in re.findall(r"^steps in a handler: (\d+)$", out, re.M)]
assert n == [0], "next in HAL_Delay's wait landed in a handler: %s" % n
e = [int(v) for v in re.findall(r"^after a step: exception (\d+)$", out, re.M)]
assert e == [0, 15], "the pending tick after a step, kept then taken: %s" % e
PY
sleep 0.5
gdb_batch "$ELF" -ex 'p uwTick' -ex 'monitor time' -ex kill
expect "bench time " "a second debugger, after the first detached"
grep -q "^\$1 = [0-9]" "$work/gdb.out" || fail "the second debugger reads memory"
sim_status
grep -q "debugger-kill" "$work/sim.err" || fail "the second debugger's kill"

# ------------------------------------------------------- BKPT, with and without
start_sim "$IMAGES/bkpt.elf" --until 1s
gdb_batch "$IMAGES/bkpt.elf" -ex continue -ex 'p ticks' -ex 'set $pc = $pc + 2' \
  -ex continue
expect "Program received signal SIGTRAP" "BKPT under GDB"
expect "stop_here () at bkpt.c:" "BKPT: where"
expect "[Inferior 1 (Remote target) exited normally]" "past the BKPT, the run ends"
sim_status
status=0
"$SIM" --image "$IMAGES/bkpt.elf" --until 1s 2>"$work/sim.err" || status=$?
[ "$status" = 1 ] || fail "BKPT without a debugger: status $status"
grep -qF "breakpoint-instruction (BKPT #0x01 at stop_here (bkpt.c:12)" "$work/sim.err" ||
  fail "BKPT without a debugger: not named"

# ------------------------------------------------------------ semihosting
status=0
"$SIM" --image "$IMAGES/semihosting.elf" --semihosting --until 1s \
  >"$work/console.txt" 2>"$work/sim.err" || status=$?
[ "$status" = 3 ] || fail "semihosting: SYS_EXIT's status 3, got $status"
printf '> written by SYS_WRITE0\na block by SYS_WRITE\nclock 25 cs, 0 unwritten\n' >"$work/want.txt"
cmp "$work/want.txt" "$work/console.txt" || fail "semihosting: the console"
status=0
"$SIM" --image "$IMAGES/semihosting.elf" --semihosting "$work/console2.txt" \
  --until 1s >/dev/null 2>&1 || status=$?
cmp "$work/want.txt" "$work/console2.txt" || fail "semihosting: to a file"
start_sim "$IMAGES/semihosting.elf" --semihosting "$work/console3.txt" --until 1s
gdb_batch "$IMAGES/semihosting.elf" -ex continue
expect "exited with code 03" "semihosting under GDB: SYS_EXIT's status"
sim_status
[ "$status" = 3 ] || fail "semihosting under GDB: status $status"
cmp "$work/want.txt" "$work/console3.txt" || fail "semihosting under GDB: the console"
# The firmware's own resets (AIRCR), SRAM kept, SysTick reset each time.
status=0
"$SIM" --image "$IMAGES/resets.elf" --semihosting --until 1s \
  >"$work/console.txt" 2>/dev/null || status=$?
[ "$status" = 3 ] && grep -qx "boots 3, SysTick left on 0" "$work/console.txt" ||
  fail "the firmware's resets: status $status, $(cat "$work/console.txt")"
# With DEMCR's reset catch, GDB sees each reset at the reset vector.
start_sim "$IMAGES/resets.elf" --semihosting "$work/console.txt" --until 1s
gdb_batch "$IMAGES/resets.elf" -ex 'set *(unsigned *)0xE000EDFC = 1' \
  -ex continue -ex 'p boots' -ex continue -ex 'p boots' \
  -ex 'set *(unsigned *)0xE000EDFC = 0' -ex continue
expect "system reset, the core halted at its reset vector" "reset catch"
expect '$1 = 1' "the first boot"
expect '$2 = 2' "the second boot"
expect "exited with code 03" "the third boot"
sim_status

# --------------------------------- a handler that never returns; a bus error
status=0
"$SIM" --image "$IMAGES/stuck_handler.elf" --until 5s 2>"$work/sim.err" || status=$?
[ "$status" = 1 ] || fail "a stuck handler: status $status"
grep -qF "stuck-handler (stuck in SysTick_Handler for more than 2000 ms: waiting in systick (stuck_handler.c:" \
  "$work/sim.err" || fail "a stuck handler: not named"
start_sim "$IMAGES/stuck_handler.elf" --until 5s
gdb_batch "$IMAGES/stuck_handler.elf" -ex continue -ex 'bt 1' -ex kill
expect "Program received signal SIGXCPU" "a stuck handler under GDB"
expect "systick () at stuck_handler.c:" "a stuck handler under GDB: where"
sim_status
start_sim "$IMAGES/traps.elf" --until 1s
gdb_batch "$IMAGES/traps.elf" -ex 'set $r7 = 1' -ex continue -ex kill
expect "Program received signal SIGBUS" "a bus error is SIGBUS, not SIGEMT"
sim_status
echo "PASS"
