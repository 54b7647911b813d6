#!/usr/bin/env bash
# GDB's line-level commands run backwards on the image (gdb-multiarch in
# batch mode): reverse-step into a callee's last line, reverse-finish to the
# call site (of a function, and of an interrupt handler), reverse-next over
# calls without stopping inside them, in a loop interrupted by the sampling
# tick, back then on again and on then back, through the same places.
set -euo pipefail
SIM=$1
SRC=$2
source "$(dirname "${BASH_SOURCE[0]}")/lib/gdb_run.sh"
step='wait 800ms; press up; wait 300ms; press up; until state=3 timeout 2s; wait 300ms'
start_sim "$ELF" -e "$step"

# Each part starts with a mark the checks below split the output on.
mark() { printf -- "-ex\necho @@ %s\\\\n\n" "$1"; }
mapfile -t args < <(
  mark banner
  printf -- '-ex\n%s\n' 'break HAL_UART_Transmit' continue delete finish
  mark reverse-step
  printf -- '-ex\n%s\n' reverse-step 'bt 2'
  mark reverse-finish
  printf -- '-ex\n%s\n' reverse-finish 'x/i $pc' 'bt 1'
  mark next
  printf -- '-ex\n%s\n' next 'bt 1'
  mark reverse-next
  printf -- '-ex\n%s\n' reverse-next 'bt 1'
  mark handler
  # The second tick after the press: the first is chained to its handler.
  printf -- '-ex\n%s\n' 'break TIM2_IRQHandler' continue continue \
    'monitor time' next next delete
  mark handler-finish
  printf -- '-ex\n%s\n' reverse-finish bt 'break TIM2_IRQHandler' continue \
    'monitor time' delete
  # Into the report loop, some pieces in, with no step (a step's state is
  # kept as a snapshot) since the last snapshot of the free run: back
  # first, then on again; then on first, then back again.
  mark loop
  printf -- '-ex\n%s\n' 'monitor goto 1.376s' 'tbreak Envoi_Texte' continue \
    finish 'bt 1' 'monitor time'
  for _ in $(seq 9); do
    mark back-first; printf -- '-ex\n%s\n' reverse-next 'bt 1'
  done
  printf -- '-ex\n%s\n' 'monitor time'
  for _ in $(seq 9); do
    mark on-again; printf -- '-ex\n%s\n' next 'bt 1'
  done
  mark turn
  printf -- '-ex\n%s\n' 'monitor time'
  for _ in $(seq 9); do
    mark on-first; printf -- '-ex\n%s\n' next 'bt 1'
  done
  printf -- '-ex\n%s\n' 'monitor time'
  for _ in $(seq 9); do
    mark back-again; printf -- '-ex\n%s\n' reverse-next 'bt 1'
  done
  printf -- '-ex\n%s\n' 'monitor time' detach
)
gdb_batch "$ELF" -ex "set width 0" "${args[@]}"

python3 - "$work/gdb.out" <<'PY'
import re, sys
out = open(sys.argv[1]).read()
parts = re.split(r"^@@ (\S+)$", out, flags=re.M)
named = list(zip(parts[1::2], parts[2::2]))
part = dict(named)

def fail(what, text):
    sys.exit("FAIL: %s:\n%s" % (what, text))

def frame0(text):
    # The function of the innermost frame, and the source line GDB showed.
    m = re.search(r"^#0\s+(?:0x[0-9a-f]+ in )?([A-Za-z_]\w*) \(", text, re.M)
    return m.group(1) if m else None

def line(text):
    m = re.search(r"^(?:0x[0-9a-f]+\s+)?(\d+)\t(.*)$", text, re.M)
    return (int(m.group(1)), m.group(2).strip()) if m else (None, "")

def times(text):
    return [float(v) for v in re.findall(r"^bench time ([0-9.]+) s$", text, re.M)]

# From the line after the call, reverse-step enters the callee at its last
# line, the closing brace its returns all go through.
t = part["reverse-step"]
if frame0(t) != "HAL_UART_Transmit" or line(t)[1] != "}" or \
        not re.search(r"^#1 .* in Envoi_Texte \(", t, re.M):
    fail("reverse-step from the line after a call: not at the callee's last line", t)

# reverse-finish from there: the call instruction in the caller.
t = part["reverse-finish"]
if frame0(t) != "Envoi_Texte" or \
        not re.search(r"^=> 0x[0-9a-f]+ <Envoi_Texte\S*>:\s+bl\s+\S+ <\S*HAL_UART_Transmit", t, re.M):
    fail("reverse-finish: not at the call site in the caller", t)

# next returns to main; reverse-next goes back over the banner's call
# (through Envoi_Fixe, Envoi_Texte and the UART) to the line that made it.
t = part["next"]
if frame0(t) != "main":
    fail("next out of the banner's transmission", t)
t = part["reverse-next"]
if frame0(t) != "main" or "Envoi_Banniere(" not in line(t)[1]:
    fail("reverse-next over a call: not back at the call's line in main", t)

# reverse-finish out of an interrupt handler: in the interrupted code, and
# the handler's entry is met again on the way forward, at the same time.
t = part["handler-finish"]
if "<signal handler called>" in t.split("Breakpoint")[0] or \
        frame0(t) in (None, "TIM2_IRQHandler"):
    fail("reverse-finish out of the handler: not in the interrupted code", t)
before, after = times(part["handler"]), times(t)
if not re.search(r"^Breakpoint \d+, TIM2_IRQHandler", t, re.M) or \
        len(before) != 1 or len(after) != 1 or before != after:
    fail("the handler's entry after reverse-finish: %s then %s" % (before, after), t)

# The report loop, with the sampling tick interrupting it: reverse-next
# retraces, line by line and iteration by iteration, what next goes
# through, never inside a callee. A place: the function, the piece in the
# buffer (which iteration) and the line.
def place(text):
    m = re.search(r"^#0 .*?Tab2send=\S+ <main::Tab2send> (\"[^\"]*\").*:(\d+)$",
                  text, re.M)
    return (frame0(text),) + ((m.group(1), int(m.group(2))) if m else (None, None))
def places(name):
    return [place(t) for n, t in named if n == name]
start = place(part["loop"])
back1, on1, on2, back2 = (places(n) for n in ("back-first", "on-again", "on-first", "back-again"))
if len(on2) != 9 or any(p[0] != "Envoi_Rapport_Indiciel" or p[2] is None
                         for p in [start] + back1 + on1 + on2 + back2):
    fail("next and reverse-next in the report loop left it",
         "%s\n%s\n%s\n%s" % (back1, on1, on2, back2))
# On from the last place reached, next meets the same places the other
# way, and ends on the line it started from, before its call.
if on1[:-1] != list(reversed(back1[:-1])) or on1[-1] != start:
    fail("next did not retrace reverse-next's places",
         "start %s\nback %s\non %s" % (start, back1, on1))
if back2 != list(reversed([on1[-1]] + on2[:-1])):
    fail("reverse-next did not retrace next's places",
         "from %s\non %s\nback %s" % (on1[-1], on2, back2))
# Bench time: into the loop (after a call), back, on again (before that
# call), on, and back there: nine lines take over a millisecond (a tick
# inside).
ts = times("".join(t for n, t in named[[n for n, _ in named].index("loop"):]))
if len(ts) != 5 or ts[0] - ts[1] < 0.001 or ts[3] - ts[2] < 0.001 or \
        not ts[1] < ts[2] < ts[0] or ts[4] != ts[2]:
    fail("the loop's stretches in bench time: %s" % ts, "")
PY
wait "$sim_pid" || { echo "FAIL: the run did not end well after the detach"; cat "$work/sim.err"; exit 1; }
sim_pid=
echo "PASS"
