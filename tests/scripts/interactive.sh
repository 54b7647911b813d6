#!/usr/bin/env bash
# The interactive bench as a person uses it: in a terminal (tmux), keys press
# the buttons, the panel and the serial pane show the step test, and the
# terminal is restored on quit and on Ctrl-C.
set -euo pipefail
SIM=$1
if ! command -v tmux >/dev/null; then
  echo "SKIP: tmux is not installed"; exit 77
fi
work=$(mktemp -d)
# One tmux server per session of the bench, so that no server is still
# shutting down when the next one starts.
sock=""
runs=0
cleanup() {
  for i in $(seq 1 "$runs"); do
    tmux -L "veltrano-test-$$-$i" kill-server 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- screen:"; cat "$work/screen" 2>/dev/null || true; exit 1; }

# Not a terminal: refused with a reason, nothing drawn.
if "$SIM" --interactive </dev/null >"$work/out" 2>"$work/err"; then
  fail "--interactive without a terminal was accepted"
fi
grep -q "needs a terminal" "$work/err" || fail "no reason given: $(cat "$work/err")"

capture() { tmux -L "$sock" capture-pane -p -t bench > "$work/screen"; }
wait_for() { # text, seconds
  local deadline=$((SECONDS + $2))
  while [ $SECONDS -lt $deadline ]; do
    capture
    grep -qF -- "$1" "$work/screen" && return 0
    sleep 0.2
  done
  return 1
}

# Each session ends by printing the terminal's modes, so we can check that
# the bench gave the terminal back as it found it.
start() { # extra args
  runs=$((runs + 1))
  sock="veltrano-test-$$-$runs"
  tmux -L "$sock" new-session -d -s bench -x 100 -y 34 \
    "$SIM --interactive --realtime 8 --motor first-order:K=30,tau=40ms $*; \
     echo \"exit=\$?\"; stty -a | tr ' ;' '\n\n' | grep -E '^-?(icanon|echo)\$' | tr '\n' ' '; \
     echo modes-read; sleep 30"
}

# A step test driven by keys.
start
wait_for "Veltrano v.0.5" 10 || fail "no splash screen"
sleep 0.3
tmux -L "$sock" send-keys -t bench u
wait_for "PWM=40% ..." 10 || fail "BP_UP did not arm the step test"
tmux -L "$sock" send-keys -t bench u
wait_for "Done. Bis?" 15 || fail "the step test did not finish"
wait_for "Vitesse = [" 5 || fail "no step report in the serial pane"
grep -qF "Karsolen" "$work/screen" || fail "no banner in the serial pane"
grep -qE "etat 3" "$work/screen" || fail "state not shown"
cp "$work/screen" "$work/step_screen"
tmux -L "$sock" send-keys -t bench q
wait_for "exit=0" 5 || fail "q did not leave with status 0"
wait_for "modes-read" 5 || fail "the terminal's modes were not read"
grep -q "left at" "$work/screen" || fail "no closing line"
grep -qE "(^| )icanon" "$work/screen" && grep -qE "(^| )echo" "$work/screen" \
  || fail "terminal modes not restored after q"

# Escape alone, the first byte of many keys, is no key of the bench: it
# does not quit. Then Ctrl-C leaves as cleanly as q.
start
wait_for "Veltrano v.0.5" 10 || fail "no splash screen (second run)"
tmux -L "$sock" send-keys -t bench Escape
sleep 1.5
capture
grep -q "exit=" "$work/screen" && fail "Escape alone quit the bench"
grep -qF "Veltrano bench" "$work/screen" || fail "the bench is gone after Escape"
tmux -L "$sock" send-keys -t bench r
wait_for "etat 7" 10 || fail "the regulation key did nothing"
tmux -L "$sock" send-keys -t bench C-c
wait_for "exit=0" 5 || fail "Ctrl-C did not leave cleanly"
wait_for "modes-read" 5 || fail "the terminal's modes were not read"
grep -qE "(^| )icanon" "$work/screen" && grep -qE "(^| )echo" "$work/screen" \
  || fail "terminal modes not restored after Ctrl-C"

echo "--- a step test on the interactive bench:"
sed -e 's/[[:space:]]*$//' "$work/step_screen" | sed -e '/^$/N;/^\n$/D'
echo "PASS"
