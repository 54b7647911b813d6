#!/usr/bin/env bash
# The flashed image on the emulated core: a step test from power-up on both
# cores gives the same report (samples within 1 count), and input that is
# not a board image ends in status 2 with one line.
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

step="wait 800ms; press up; wait 300ms; press up; until state=3 timeout 2s; wait 300ms"
"$SIM" -e "$step" --serial "$work/host.txt" --json "$work/host.json"
"$SIM" --image "$ELF" -e "$step" --serial "$work/image.txt" --json "$work/image.json"
python3 - "$work" <<'PY'
import json, re, sys
work = sys.argv[1]
host = open(work + "/host.txt").read()
image = open(work + "/image.txt").read()
def parts(text):
    samples = re.search(r"Vitesse = \[([^\]]*)\]", text)
    return text[:samples.start()], [int(v) for v in samples.group(1).split(",")]
hhead, hs = parts(host)
ihead, is_ = parts(image)
assert hhead == ihead, "banner and report head differ:\n%r\n%r" % (hhead, ihead)
assert len(hs) == len(is_) == 200
worst = max(abs(a - b) for a, b in zip(hs, is_))
assert worst <= 1, "step samples differ by %d counts" % worst
j = json.load(open(work + "/image.json"))
assert j["core"] == "image" and j["etat"] == 3, j["etat"]
cpu = j["cpu"]
assert cpu["TIM2"]["entries"] == 201 and cpu["DMA1_Channel1"]["entries"] == 200, cpu
assert 0 < cpu["stack_peak_bytes"] < 1536
print("step test on both cores: samples within %d count(s)" % worst)
PY

# Faults during a regulation: on both cores the trace resumes after them,
# and the summary counts the same losses (read from each core's firmware).
regul="wait 800ms; press regul; wait 3s; press regul; wait 10ms"
for fault in serial-stall@1s+1500ms spi-stall@1s+300ms; do
  "$SIM" -e "$regul" --fault "$fault" --serial "$work/host.txt" --json "$work/host.json"
  "$SIM" --image "$ELF" -e "$regul" --fault "$fault" --serial "$work/image.txt" \
    --json "$work/image.json"
  python3 - "$work" "$fault" <<'PY'
import json, sys
work, fault = sys.argv[1:]
f = {core: json.load(open(f"{work}/{core}.json"))["mid_run_faults"][0]
     for core in ("host", "image")}
lost = {core: f[core]["lost"] for core in f}
missed = {core: f[core]["ticks_missed"] for core in f}
if fault.startswith("serial"):
    assert lost["host"] == lost["image"] == 1, lost
else:
    assert lost["host"] > 100 and abs(lost["host"] - lost["image"]) <= 2, lost
assert missed["host"] > 100 and abs(missed["host"] - missed["image"]) <= 2, missed
for core in f:
    tail = open(f"{work}/{core}.txt", "rb").read()[-1100:]
    lines = tail.split(b"\r\n")[1:-1]
    assert len(lines) >= 90 and all(len(l) == 9 for l in lines), (core, lines)
print(f"{fault} in a regulation, both cores: lost {lost['host']} "
      f"({f['host']['lost_what']}), {missed['host']} ticks missed, the trace resumes")
PY
done

# Every start-up fault: on both cores the run ends in Error_Handler with
# status 1, the serial link silent and the panel as the host leaves it.
for fault in $(grep -oE '^    \{"[a-z0-9-]+"' "$SRC/sim/bench/init_faults.cpp" | tr -d ' {"'); do
  for core in host image; do
    extra=()
    [[ $core == image ]] && extra=(--image "$ELF")
    status=0
    "$SIM" "${extra[@]}" --fault "$fault" --until 300ms --serial "$work/$core.serial" \
      --screen-text >"$work/$core.screen" 2>"$work/$core.err" || status=$?
    if [ "$status" -ne 1 ] || ! grep -q "error-handler" "$work/$core.err" ||
      [ -s "$work/$core.serial" ]; then
      echo "FAIL: --fault $fault on the $core core: status $status"
      cat "$work/$core.err"; exit 1
    fi
  done
  if ! cmp -s "$work/host.screen" "$work/image.screen"; then
    echo "FAIL: --fault $fault: the panels differ"; exit 1
  fi
done
echo "every start-up fault ends in Error_Handler on both cores"

# Bad input: one line on standard error, status 2.
expect_bad() {
  local what=$1 file=$2 says=${3:-} status=0
  "$SIM" --image "$file" --until 10ms 2>"$work/err" || status=$?
  if [ "$status" -ne 2 ] || [ "$(wc -l <"$work/err")" -ne 1 ] ||
    ! grep -qF -- "$says" "$work/err"; then
    echo "FAIL: $what: status $status"; cat "$work/err"; exit 1
  fi
  echo "$what: $(cat "$work/err")"
}
# What is not a regular file of an image's size is refused before it is
# read: a directory, an endless device, a fifo fed from one, a huge file.
expect_bad "a directory" "$work" "not a regular file (a directory)"
expect_bad "an endless device" /dev/zero "not a regular file (a device)"
mkfifo "$work/fifo"
(cat /dev/zero >"$work/fifo" 2>/dev/null &)
expect_bad "a fifo" "$work/fifo" "not a regular file (a fifo)"
# The writer waits for a reader: one that opens and leaves ends it.
timeout 5 head -c 1 "$work/fifo" >/dev/null || true
truncate -s 200M "$work/huge.elf"
expect_bad "a 200 MB file" "$work/huge.elf" "200 MiB, too large for a board image"
rm "$work/huge.elf"
printf 'not an ELF at all\n' >"$work/text.elf"
expect_bad "not an ELF" "$work/text.elf"
expect_bad "host executable" "$(type -P true)" "not a 32-bit little-endian ELF"
expect_bad "missing file" "$work/none.elf"
# Two ARM images of one instruction: linked outside flash and SRAM, and in
# flash with no vector table before the code.
printf '.syntax unified\n.thumb\n.global _start\n_start: b _start\n' >"$work/t.s"
arm-none-eabi-as -mthumb "$work/t.s" -o "$work/t.o"
arm-none-eabi-ld -Ttext=0x30000000 "$work/t.o" -o "$work/outside.elf"
arm-none-eabi-ld -Ttext=0x08000000 "$work/t.o" -o "$work/novectors.elf"
expect_bad "segment outside flash and SRAM" "$work/outside.elf"
expect_bad "no vector table" "$work/novectors.elf"

# An image without the symbols the bench reads: said at load, the summary's
# fields null with the reason, and a script that waits on the state refused.
arm-none-eabi-strip -o "$work/stripped.elf" "$ELF"
arm-none-eabi-strip -N etat -o "$work/noetat.elf" "$ELF"
step_open="wait 800ms; press up; wait 300ms; press up; wait 400ms"
for image in stripped noetat; do
  "$SIM" --image "$work/$image.elf" -e "$step_open" --json "$work/$image.json" \
    --serial "$work/$image.serial" --fault serial-stall@2s+10ms 2>"$work/err"
  if [ "$(wc -l <"$work/err")" -ne 1 ] ||
    ! grep -qF "has no symbols for etat (the state)" "$work/err"; then
    echo "FAIL: $image image: not said at load"; cat "$work/err"; exit 1
  fi
  grep -q "Vitesse = \[" "$work/$image.serial" || { echo "FAIL: $image: no report"; exit 1; }
done
grep -qF "Vitesse (the step samples)" "$work/err" &&
  { echo "FAIL: noetat: Vitesse said missing"; exit 1; }
python3 - "$work/stripped.json" "$work/noetat.json" <<'PY'
import json, sys
s, n = (json.load(open(f)) for f in sys.argv[1:])
for field in ("etat", "Vitesse", "refused_transmissions"):
    assert s[field] is None, (field, s[field])
    assert "no symbol" in s["why_null"][field], s["why_null"]
assert s["serial"]["refused_transmissions"] is None
assert s["regulation"]["trace_lines_refused"] is None
stall = s["mid_run_faults"][0]
assert stall["lost"] is None and "no symbol huart2" in stall["why_null"], stall
assert n["mid_run_faults"][0]["lost"] == 0, n["mid_run_faults"]
assert n["etat"] is None and set(n["why_null"]) == {"etat"}, n["why_null"]
assert n["Vitesse"][199] > 2000 and n["refused_transmissions"] == 0, n
PY
status=0
"$SIM" --image "$work/stripped.elf" -e "$step_open; until state=3" 2>"$work/err" || status=$?
if [ "$status" -ne 2 ] || [ "$(wc -l <"$work/err")" -ne 1 ] ||
  ! grep -qF "line 1: until state=3 cannot be used: the image has no symbol etat" "$work/err"; then
  echo "FAIL: until state= on a stripped image: status $status"; cat "$work/err"; exit 1
fi
status=0
printf 'test "t"\n  wait 1ms\n  until state=3\nend\n' >"$work/block.txt"
"$SIM" --image "$work/stripped.elf" --script "$work/block.txt" 2>"$work/err" || status=$?
if [ "$status" -ne 2 ] ||
  ! grep -qF "line 3: until state=3 cannot be used" "$work/err"; then
  echo "FAIL: until state= in a test block on a stripped image: status $status"; cat "$work/err"; exit 1
fi
echo "a stripped image: said at load, its unknowns null, until state= refused"
