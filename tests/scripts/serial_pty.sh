#!/usr/bin/env bash
# The serial link as a pseudo-terminal, read by real terminal programs
# (picocom and socat at 230400 8N1): they receive exactly the bytes the
# bench's own capture wrote with --serial.
set -euo pipefail
SIM=$1
missing=""
for tool in picocom socat; do
  command -v "$tool" >/dev/null || missing="$missing $tool"
done
if [ -n "$missing" ]; then
  echo "SKIP: not installed:$missing"; exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Starts the simulator on a pseudo-terminal; sets pts to its path.
start_sim() {
  local tag=$1
  ("$SIM" --pty --pty-wait 20 --until 2s --serial "$work/$tag.direct" \
     >/dev/null 2>"$work/$tag.err"; echo "rc=$?" >"$work/$tag.rc") &
  for _ in $(seq 100); do
    if grep -q 'serial link on' "$work/$tag.err" 2>/dev/null; then break; fi
    sleep 0.1
  done
  pts=$(sed -n 's/.*serial link on \(\/dev\/[^ ]*\) .*/\1/p' "$work/$tag.err")
  [ -n "$pts" ] || { echo "FAIL: no pseudo-terminal path printed"; cat "$work/$tag.err"; exit 1; }
}

wait_sim() {
  local tag=$1
  for _ in $(seq 300); do
    [ -f "$work/$tag.rc" ] && break
    sleep 0.1
  done
  if [ "$(cat "$work/$tag.rc" 2>/dev/null)" != "rc=0" ]; then
    echo "FAIL: the simulator did not end well ($tag):"; cat "$work/$tag.err"
    exit 1
  fi
}

check_same() {
  local what=$1 got=$2 want=$3
  if ! cmp -s "$got" "$want"; then
    echo "FAIL: $what received something else than was sent"
    od -c "$got" | head -5
    exit 1
  fi
  if [ "$(wc -c <"$got")" -ne 129 ]; then
    echo "FAIL: $what received $(wc -c <"$got") bytes, not the 129 of the banner"
    exit 1
  fi
  echo "$what: $(wc -c <"$got") bytes, identical to the capture: ok"
}

start_sim picocom
timeout 30 picocom --baud 230400 --databits 8 --parity n --stopbits 1 --flow n \
  --noreset --nolock --quiet --exit-after 1500 --logfile "$work/picocom.log" \
  "$pts" </dev/null >"$work/picocom.out"
wait_sim picocom
check_same picocom "$work/picocom.log" "$work/picocom.direct"

start_sim socat
timeout 30 socat -T 1.5 -u "OPEN:$pts,rawer,b230400,cs8,parenb=0,cstopb=0" \
  "CREATE:$work/socat.bin" || true
wait_sim socat
check_same socat "$work/socat.bin" "$work/socat.direct"
