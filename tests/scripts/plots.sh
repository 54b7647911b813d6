#!/usr/bin/env bash
# veltrano-plot on logs written byte for byte in the instrument's report
# format: whole reports, trace lines between pieces, other line ends, logs
# cut short, and logs with nothing to plot.
set -uo pipefail
SRC=$2
PLOT=$SRC/tools/veltrano-plot
for tool in octave-cli gnuplot python3; do
  if ! command -v $tool >/dev/null; then
    echo "SKIP: $tool is not installed (scripts/setup.sh)"; exit 77
  fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$SRC/tests/fixtures/plots/make_logs.py" "$work"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Runs the tool on one log; leaves stdout, stderr and the status behind.
run() {
  local log=$1; shift
  "$PLOT" "$@" "$work/$log.log" >"$work/$log.out" 2>"$work/$log.err"
  echo $? >"$work/$log.rc"
}

# Checks a PNG: its size, and that the data colour and, where asked, the
# fit colour cover a fair number of pixels (the curves were drawn).
png_check() {
  python3 - "$@" <<'PY'
import struct, sys, zlib
path, want_fit = sys.argv[1], sys.argv[2] == "fit"
data = open(path, "rb").read()
if data[:8] != b"\x89PNG\r\n\x1a\n":
    sys.exit("%s is not a PNG" % path)
pos, idat, ihdr = 8, b"", None
while pos < len(data):
    n, kind = struct.unpack(">I4s", data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + n]
    if kind == b"IHDR":
        ihdr = struct.unpack(">IIBBBBB", body)
    elif kind == b"IDAT":
        idat += body
    pos += 12 + n
w, h, depth, ctype = ihdr[:4]
if (w, h) != (960, 640) or depth != 8 or ctype not in (2, 6):
    sys.exit("%s: %dx%d depth %d type %d" % (path, w, h, depth, ctype))
bpp = 3 if ctype == 2 else 4
raw = zlib.decompress(idat)
stride = w * bpp
prev = bytearray(stride)
counts = {}
for y in range(h):
    f = raw[y * (stride + 1)]
    line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
    for x in range(stride):
        a = line[x - bpp] if x >= bpp else 0
        b = prev[x]
        c = prev[x - bpp] if x >= bpp else 0
        if f == 1: line[x] = (line[x] + a) & 255
        elif f == 2: line[x] = (line[x] + b) & 255
        elif f == 3: line[x] = (line[x] + (a + b) // 2) & 255
        elif f == 4:
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            pr = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
            line[x] = (line[x] + pr) & 255
    for x in range(0, stride, bpp):
        px = bytes(line[x:x + 3])
        counts[px] = counts.get(px, 0) + 1
    prev = line
def near(colour):
    ref = bytes.fromhex(colour)
    return sum(n for px, n in counts.items()
               if sum(abs(px[i] - ref[i]) for i in range(3)) < 60)
data_px, fit_px = near("0072bd"), near("d95319")
white = counts.get(b"\xff\xff\xff", 0)
problems = []
if white > 0.99 * w * h: problems.append("almost blank")
if data_px < 100: problems.append("data drawn on %d pixels" % data_px)
if want_fit and fit_px < 100: problems.append("fit drawn on %d pixels" % fit_px)
if problems:
    sys.exit("%s: %s" % (path, ", ".join(problems)))
PY
}

# The fit line: "fit: K = ... tau = ..." within a relative tolerance.
fit_check() {
  local log=$1 K=$2 tau=$3 tol=$4
  awk -v K="$K" -v tau="$tau" -v tol="$tol" '
    /^fit:/ { found = 1; k = $4; t = $8
      if (k < K * (1 - tol) || k > K * (1 + tol)) { print "K = " k ", not " K; bad = 1 }
      if (t < tau * (1 - tol) || t > tau * (1 + tol)) { print "tau = " t ", not " tau; bad = 1 } }
    END { if (!found) print "no fit printed"; exit !found || bad }' "$work/$log.out" ||
    fail "$log: fit"
}

expect() {  # log, status, then the files it must write
  local log=$1 rc=$2; shift 2
  [ "$(cat "$work/$log.rc")" = "$rc" ] ||
    fail "$log: exit status $(cat "$work/$log.rc"), not $rc: $(cat "$work/$log.err")"
  for suffix in step bode; do
    local png=$work/$log-$suffix.png
    case " $* " in
      *" $suffix "*) [ -s "$png" ] || fail "$log: $suffix.png not written" ;;
      *) [ ! -e "$png" ] || fail "$log: $suffix.png written" ;;
    esac
  done
}

said() {  # log, stream (out|err), text it must hold
  grep -qF -- "$3" "$work/$1.$2" || fail "$1: no \"$3\" in its std$2: $(cat "$work/$1.$2")"
}

# Whole reports, with and without the banner, in either line end.
for log in step fast_step noisy_step harmonic both crlf traced cut_step cut_harmonic; do
  run $log
done
expect step 0 step
fit_check step 30 40 0.002
said step out "step: 200 of 200 samples, duty 40 % to 100 %"
expect fast_step 0 step
fit_check fast_step 12.5 6.5 0.005
# Noise of 15 counts rms on a step of 1440 counts.
expect noisy_step 0 step
fit_check noisy_step 24 25 0.03
said noisy_step out "rms = 1"
expect harmonic 0 bode
said harmonic out "bode: 15 frequencies, 15 gains, 15 phases"
expect both 0 step bode
fit_check both 30 40 0.002
expect crlf 0 step bode
fit_check crlf 30 40 0.002
for log in step fast_step harmonic both crlf; do
  [ ! -s "$work/$log.err" ] || fail "$log: warnings on a whole report: $(cat "$work/$log.err")"
done

# Trace lines between pieces, some glued to a number: all taken out, the
# values left as sent.
expect traced 0 step bode
said traced out "skipped 45 regulation trace lines"
fit_check traced 30 40 0.002
"$PLOT" --no-png --script "$work/both.m" "$work/both.log" >/dev/null 2>&1
"$PLOT" --no-png --script "$work/traced.m" "$work/traced.log" >/dev/null 2>&1
cmp -s "$work/both.m" "$work/traced.m" ||
  fail "traced: the cleaned script differs from the one without trace lines: $(diff "$work/both.m" "$work/traced.m" | head -5)"
# The cleaned script is a plain Octave script.
(cd "$work" && octave-cli --norc --quiet --eval \
  'source("both.m"); assert(numel(Vitesse) == 200 && numel(F) == 15 && numel(Gain) == 15 && numel(Phase) == 15); assert(Vitesse([1 2 200]), [1200 1200 2987])' 2>"$work/source.err") ||
  fail "both: the cleaned script does not define the four vectors: $(cat "$work/source.err")"

# Cut short: plots what it holds, says what is missing.
expect cut_step 0 step
fit_check cut_step 30 40 0.01
said cut_step err "Vitesse cut short: 120 of 200 values; the last value read was dropped"
said cut_step out "step: 120 of 200 samples"
expect cut_harmonic 0 bode
said cut_harmonic err "Gain cut short: 4 of 15 values"
said cut_harmonic err "Phase missing"

# A reset cut a report: the banner on the cut line is set aside and the
# whole report that follows is the one plotted.
run reset
expect reset 0 step
fit_check reset 20 10 0.005
said reset err "the log holds 2 step reports; using the last"
[ "$(grep -c . "$work/reset.err")" = 1 ] || fail "reset: $(cat "$work/reset.err")"

# Infinite or undefined values keep their place and are left out of the plot.
run inf_harmonic
expect inf_harmonic 0 bode
said inf_harmonic err "Gain at 50.00 Hz is Inf, not drawn"
said inf_harmonic err "Phase at 50.00 Hz is NaN, not drawn"
said inf_harmonic out "bode: 15 frequencies, 15 gains, 15 phases"

# Bytes that are not UTF-8 read as bytes; values that are not finite left
# out with a message; a step armed too briefly said, with K's bias.
for log in bytes not_finite short_arm; do
  run $log
done
expect bytes 0 step bode
fit_check bytes 30 40 0.002
said bytes err "3 bytes outside ASCII read as"
said bytes err 'skipped 1 lines that belong to no report, the first: "??'
expect not_finite 0 step bode
fit_check not_finite 30 40 0.002
said not_finite err "Vitesse: 1 values that are not finite numbers (NaN, Inf), not used (first at sample 7)"
said not_finite err "F holds NaN at point 1: its gain and phase are not drawn"
grep -q "^harmonic fit: K = 29.9.* tau = 40.0" "$work/not_finite.out" ||
  fail "not_finite: harmonic fit: $(cat "$work/not_finite.out")"
expect short_arm 0 step
said short_arm err "is 40 counts below 40 % of the final 3000 counts"
said short_arm err "K may then be 2.2 % high, 30.00 counts/%"
grep -q "before the step" "$work/step.err" && fail "step: a settled step said unsettled"

# Nothing to plot, or no log at all: a reason and a non-zero status.
: >"$work/empty.log"
mkdir "$work/folder.log"
for log in banner_only empty folder missing; do
  run $log
done
expect banner_only 1
said banner_only err "no step or harmonic report to plot"
expect empty 1
said empty err "the log is empty"
expect folder 2
said folder err "is a folder"
expect missing 2
said missing err "missing.log: no such file"
"$PLOT" >/dev/null 2>"$work/noarg.err" && fail "no argument: exit status 0"
grep -q "usage:" "$work/noarg.err" || fail "no argument: no usage"

# The pictures themselves.
png_check "$work/step-step.png" fit || fail "step.png"
png_check "$work/both-bode.png" fit || fail "both bode.png"
png_check "$work/harmonic-bode.png" nofit || fail "harmonic bode.png"
png_check "$work/cut_step-step.png" fit || fail "cut step.png"
png_check "$work/cut_harmonic-bode.png" nofit || fail "cut harmonic bode.png"

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "veltrano-plot: whole, traced, CR LF, cut and empty logs: ok"
