#!/usr/bin/env bash
# Bench scripts on the command line: the JUnit file of a script's blocks
# (read back as XML), the exit status and the failure lines, the image's
# globals read through its debugging information, and --coverage on the
# image (lines and functions from the ELF, two runs adding up, genhtml
# rendering it); the options refused before a run.
set -euo pipefail
SIM=$1
SRC=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*"; exit 1; }

# Refused before anything runs, with one line.
refused() {
  local want=$1; shift
  local status=0
  "$SIM" "$@" 2>"$work/err" >/dev/null || status=$?
  [ "$status" = 2 ] && [ "$(wc -l <"$work/err")" = 1 ] && grep -q -- "$want" "$work/err" ||
    { cat "$work/err"; fail "$* gave status $status, not 2 with '$want'"; }
}
refused "give --image" -e "wait 1ms" --coverage "$work/c.info"
refused "powers up once per block" -e 'test "a"; end; test "b"; end' --vcd "$work/t.vcd"
refused "script line 1: no firmware global named nothing_here" -e "expect nothing_here == 1"

cat >"$work/two.bench" <<'B'
test "passes"
  expect screen 1 "Veltrano v.0.5" timeout 1s
end
test "fails & <says> why"
  wait 800ms
  expect state=3
end
B
status=0
"$SIM" --script "$work/two.bench" --junit "$work/two.xml" 2>"$work/err" || status=$?
[ "$status" = 1 ] || fail "a failed block gave status $status"
grep -q '^veltrano-sim: test "fails & <says> why" (line 4) failed: script line 6: expect state=3 did not hold at 0.800000 s: state is 0$' "$work/err" ||
  { cat "$work/err"; fail "the failure line"; }
grep -q '^veltrano-sim: 1 of 2 tests failed$' "$work/err" || fail "the count of failures"
python3 - "$work/two.xml" <<'PY'
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
suite = root.find("testsuite")
assert suite.get("name") == "two" and suite.get("tests") == "2" and suite.get("failures") == "1", suite.attrib
cases = suite.findall("testcase")
assert [c.get("name") for c in cases] == ["passes", "fails & <says> why"], [c.get("name") for c in cases]
assert cases[0].find("failure") is None
failure = cases[1].find("failure")
assert failure.get("message").startswith("script line 6: expect state=3 did not hold"), failure.get("message")
for c in cases:
    float(c.get("time"))
    out = c.find("system-out").text
    assert out.startswith("bench time ") and "Veltrano v.0.5" in out, out[:80]
PY

if [ ! -f "$SRC/build/stm32/build.ninja" ]; then
  echo "SKIP (image part): the board build is not configured (cmake --preset stm32)"; exit 77
fi
cmake --build "$SRC/build/stm32" --target veltrano.elf >/dev/null
ELF=$SRC/build/stm32/veltrano.elf

# Globals by their types in the image's DWARF: a float array in flash, a
# signed int, a structure refused.
"$SIM" --image "$ELF" -e "expect f[14] == 50 within 0.0001; expect f[0] == 0.2 within 0.0001; wait 800ms; expect compteur_Acq == 0; expect Init_terminee == 1" ||
  fail "the image's globals"
refused "hadc1 is not a number" --image "$ELF" -e "expect hadc1 == 0"
refused "f\[15\] is past its 15 elements" --image "$ELF" -e "expect f[15] == 0"

step="wait 800ms; press up; wait 300ms; press up; expect report step timeout 1s"
"$SIM" --image "$ELF" -e "$step" --coverage "$work/c.info"
cp "$work/c.info" "$work/once.info"
"$SIM" --image "$ELF" -e "$step" --coverage "$work/c.info"
python3 - "$work/once.info" "$work/c.info" "$SRC" <<'PY'
import sys
def read(path):
    files, cur = {}, None
    for line in open(path):
        line = line.strip()
        if line.startswith("SF:"):
            cur = files.setdefault(line[3:], {"DA": {}, "FNDA": {}})
        elif line.startswith("DA:"):
            n, c = line[3:].split(",")[:2]; cur["DA"][int(n)] = int(c)
        elif line.startswith("FNDA:"):
            c, name = line[5:].split(",", 1); cur["FNDA"][name] = int(c)
    return files
once, twice, src = read(sys.argv[1]), read(sys.argv[2]), sys.argv[3]
main = once[src + "/Core/Src/main.cpp"]
assert main["FNDA"]["main"] == 1, main["FNDA"].get("main")
# The step report was sent: its function ran, once.
report = [n for n in main["FNDA"] if "Envoi_Rapport_Indiciel" in n]
assert report and main["FNDA"][report[0]] == 1, report
# Each of the 199 numbers after the first went through the loop's body: its
# every line ran that often (not only the lines where a block starts).
lines = open(src + "/Core/Src/main.cpp").read().split("\n")
loop = [n for n, text in enumerate(lines) if 'snprintf(Tab2send, 200U, ", %d"' in text]
assert len(loop) == 1, "the step report's loop is not where this test looks"
body = [loop[0] + 1, loop[0] + 2]  # the snprintf and the send after it
for n in body:
    assert main["DA"].get(n, 0) >= 199, (n, main["DA"].get(n))
# No harmonic test ran: its report function did not.
harmonic = [n for n in main["FNDA"] if "Envoi_Rapport_Harmonique" in n]
assert harmonic and main["FNDA"][harmonic[0]] == 0, harmonic
it = once[src + "/Core/Src/stm32f3xx_it.cpp"]
assert it["FNDA"]["HardFault_Handler"] == 0 and it["FNDA"]["SysTick_Handler"] > 1000, it["FNDA"]
# Lines executed only in a handler count like any other.
assert max(it["DA"].values()) > 1000
assert not any(f.startswith("/usr/") for f in once), list(once)
assert any("/Drivers/" in f for f in once), list(once)
for f in once:
    for n, c in once[f]["DA"].items():
        assert twice[f]["DA"][n] == 2 * c, (f, n, c, twice[f]["DA"][n])
PY
genhtml -q -o "$work/html" "$work/c.info" >/dev/null 2>&1 || fail "genhtml"
[ -f "$work/html/index.html" ] || fail "genhtml wrote no index"
lcov --summary "$work/c.info" 2>&1 | grep -q "lines......:" || fail "lcov --summary"
echo "bench scripts: ok"
