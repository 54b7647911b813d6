#!/usr/bin/env bash
# --profile on the emulated image: every cycle of the run is counted once
# (executed or waited, summing to the bench time at the core clock), the
# functions are sorted and symbolised, each handler's code is counted for
# its own exception; --profile and --gdb refuse to run without --image.
set -euo pipefail
SIM=$1
SRC=$2
if [ ! -f "$SRC/build/stm32/build.ninja" ]; then
  echo "SKIP: the board build is not configured (cmake --preset stm32)"; exit 77
fi
cmake --build "$SRC/build/stm32" --target veltrano.elf >/dev/null
ELF=$SRC/build/stm32/veltrano.elf
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for args in "--profile $work/p.txt" "--gdb" "--gdb 0 --image $ELF --interactive"; do
  status=0
  # shellcheck disable=SC2086
  "$SIM" $args 2>"$work/err" || status=$?
  if [ "$status" != 2 ] || [ "$(wc -l <"$work/err")" != 1 ]; then
    echo "FAIL: $args: status $status, not 2 with one line"; cat "$work/err"; exit 1
  fi
done

step="wait 800ms; press up; wait 300ms; press up; until state=3 timeout 2s; wait 300ms"
"$SIM" --image "$ELF" -e "$step" --profile "$work/p.txt" --json "$work/run.json"
python3 - "$work/p.txt" "$work/run.json" <<'PY'
import json, re, sys
text = open(sys.argv[1]).read()
run = json.load(open(sys.argv[2]))
head = re.search(r"^# (\d+) cycles: (\d+) executed, (\d+) waited", text, re.M)
total, executed, waited = (int(g) for g in head.groups())
assert total == executed + waited, head.group(0)
bench = run["simulated_seconds"] * 8e6
assert abs(total - bench) <= 0.001 * bench, (total, bench)
assert executed == run["cpu"]["cycles"], (executed, run["cpu"]["cycles"])
rows = re.findall(r"^ +(\d+) +([0-9.]+) % +(\d+)  (\S.*?) {2,}(\S.*)$", text, re.M)
functions = {}
for cycles, share, w, name, ran_for in rows:
    functions.setdefault(name.strip(), (int(cycles), ran_for))
names = list(functions)
by_function = [functions[n][0] for n in names]
assert by_function == sorted(by_function, reverse=True), "not sorted"
assert sum(by_function) == total, (sum(by_function), total)
for name, where in [("SysTick_Handler", "SysTick 100 %"),
                    ("HAL_IncTick", "SysTick 100 %"),
                    ("TIM2_IRQHandler", "TIM2 100 %"),
                    ("DMA1_Channel1_IRQHandler", "DMA1_Channel1 100 %"),
                    ("main", "thread 100 %")]:
    assert name in functions, name + " missing"
    assert functions[name][1] == where, (name, functions[name][1])
assert "(exception entry and return)" in functions
per = re.search(r"^# per exception", text, re.M)
assert per and re.search(r"^ +\d+ +[0-9.]+ %  TIM2 ", text[per.end():], re.M)
PY
echo ok
