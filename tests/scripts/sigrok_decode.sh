#!/usr/bin/env bash
# The --vcd trace as people read it: Debian's sigrok-cli imports it and its
# uart, spi and i2c decoders find again the bytes of the --serial capture,
# the LED patterns of the --leds lines and the display's traffic (address
# 0x3C, every byte acknowledged, the initialisation commands first), for a
# step test and a window of a regulation.
set -uo pipefail
SIM=$1 SRC=$2
if ! command -v sigrok-cli >/dev/null; then
  echo "SKIP: sigrok-cli is not installed (scripts/setup.sh)"; exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

decode() { # vcd decoder-options annotation
  sigrok-cli -i "$1" -I vcd:downsample=25 -P "$2" -A "$3" 2>"$work/sigrok.err"
  if [[ -s "$work/sigrok.err" ]]; then
    echo "FAIL: sigrok-cli on $1: $(head -3 "$work/sigrok.err")" >&2
    return 1
  fi
}

check() { # name vcd serial leds json skip_serial_bytes
  local name=$1 vcd=$2 serial=$3 leds=$4 json=$5 skip=$6
  decode "$vcd" uart:rx=PA2_TX:baudrate=230400 uart=rx-data >"$work/uart" || return 1
  decode "$vcd" spi:clk=PB3_SCK:mosi=PB5_MOSI:cs=PA15_CS:cs_polarity=active-low \
    spi=mosi-transfer >"$work/spi" || return 1
  decode "$vcd" i2c:scl=PB6_SCL:sda=PB7_SDA i2c >"$work/i2c" || return 1
  python3 - "$name" "$work/uart" "$serial" "$skip" "$work/spi" "$leds" \
    "$work/i2c" "$json" "$SRC/Drivers/ssd1306/ssd1306.cpp" <<'PY'
import json, re, sys
name, uart, serial, skip, spi, leds, i2c, summary, driver = sys.argv[1:]
bad = []
# The serial link: the bytes of the capture, in order.
got = bytes(int(x.split(": ")[1], 16) for x in open(uart) if ": " in x)
want = open(serial, "rb").read()[int(skip):]
if got != want:
    bad.append(f"uart: {len(got)} bytes decoded, {len(want)} captured; "
               f"first difference at {next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))}")
# The expander: each frame's pattern, the changes as the --leds lines (a
# window opens after the pins were made outputs).
iodir, olat, lit, changes = 0x00, 0, 0, []
for line in open(spi):
    b = [int(x, 16) for x in line.split(":", 1)[1].split()]
    if not b:
        continue  # cut by the window's start
    if len(b) != 3 or b[0] != 0x40:
        bad.append(f"spi: frame {line.strip()}")
        continue
    if b[1] == 0x00:
        iodir = b[2]
    elif b[1] in (0x09, 0x0A):
        olat = b[2]
    now = ~iodir & olat & 0xFF
    if now != lit:
        changes.append(now)
        lit = now
logged = [int(l.split()[-1], 16) for l in open(leds)]
# A window sees the last changes only.
seen = logged[len(logged) - len(changes):] if int(skip) else logged
if changes != seen or not changes:
    bad.append(f"spi: {len(changes)} changes decoded, {len(logged)} logged")
# The display: address 0x3C written, every byte acknowledged; the first
# commands are the initialisation sequence.
ann = [l.split(": ", 1)[1].strip() for l in open(i2c) if ": " in l]
addresses = [a for a in ann if a.startswith("Address")]
data = [int(a.split(": ")[1], 16) for a in ann if a.startswith("Data write")]
acks = ann.count("ACK")
d = json.load(open(summary))["display"]
if set(addresses) != {"Address write: 3C"}:
    bad.append(f"i2c: addresses {sorted(set(addresses))}")
# The trace may end before the last byte's acknowledge.
cut = 1 if ann and ann[-1].startswith("Data write") else 0
if "NACK" in ann or acks + cut != len(addresses) + len(data):
    bad.append(f"i2c: {acks} ACK for {len(addresses) + len(data)} bytes")
if name == "step" and len(addresses) != d["transfers"]:
    bad.append(f"i2c: {len(addresses)} transfers decoded, {d['transfers']} counted")
src = open(driver).read()
init = src[src.index("kInitSequence[] = {"):]
init = [int(x, 16) for x in re.findall(r"0x([0-9A-F]{2})U", init[:init.index("};")])]
if name == "step" and data[:2 * len(init)] != [v for c in init for v in (0x00, c)]:
    bad.append("i2c: the first transfers are not the initialisation commands")
for b in bad:
    print(f"FAIL: {name}: {b}")
print(f"{name}: {len(got)} serial bytes, {len(changes)} LED changes, "
      f"{len(addresses)} display transfers, {len(data)} bytes, {acks} ACK")
sys.exit(1 if bad else 0)
PY
}

# A step test, traced from power-up.
if ! "$SIM" --motor first-order:K=30,tau=40ms --vcd "$work/step.vcd" \
     --serial "$work/step.log" --leds "$work/step.leds" --json "$work/step.json" \
     -e "wait 800ms; press up; wait 300ms; press up; until state=3 timeout 2s; wait 50ms" \
     >"$work/sim.out" 2>&1; then
  echo "FAIL: the step test did not run: $(cat "$work/sim.out")"; exit 1
fi
check step "$work/step.vcd" "$work/step.log" "$work/step.leds" "$work/step.json" 0 || status=1

# A regulation, traced from just before its press: the banner went before.
if ! "$SIM" --vcd "$work/reg.vcd" --vcd-from 790ms --serial "$work/reg.log" \
     --leds "$work/reg.leds" --json "$work/reg.json" \
     -e "wait 800ms; press regul; wait 400ms; press regul; wait 20ms" \
     >"$work/sim.out" 2>&1; then
  echo "FAIL: the regulation did not run: $(cat "$work/sim.out")"; exit 1
fi
check regulation "$work/reg.vcd" "$work/reg.log" "$work/reg.leds" "$work/reg.json" 129 || status=1
exit $status
