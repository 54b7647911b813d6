#!/usr/bin/env bash
# veltrano-identify on logs the simulated bench wrote (tests/fixtures/
# identify, make_logs.sh): a first-order motor, the dc motor, a noisy
# first-order motor and a motor that never moves, each with a regulation
# from rest, a step and a harmonic test; one of them rewritten as a real
# terminal capture. The JSON, the export and the figures are checked in one
# Octave run (its start-up is slow).
set -uo pipefail
SRC=$2
ID=$SRC/tools/veltrano-identify
PLOT=$SRC/tools/veltrano-plot
FIX=$SRC/tests/fixtures/identify
for tool in octave-cli gnuplot python3; do
  if ! command -v $tool >/dev/null; then
    echo "SKIP: $tool is not installed (scripts/setup.sh)"; exit 77
  fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The first-order log as a terminal captured it: CR LF line ends, a cut
# report before it (reset mid-report, a banner on the cut line), trace lines
# glued into the step report's numbers.
python3 - "$FIX/fo20.log" "$work/fo20_term.log" <<'PY'
import sys
text = open(sys.argv[1], "rb").read().decode("ascii")
banner = text[:text.index("%")]
start = text.index("Vitesse = [")
end = text.index("]", start)
body = text[start:end]
pieces = body.split(", ")
glued = ""
for i, p in enumerate(pieces):
    glued += p + ("" if i == len(pieces) - 1 else ", ")
    if i % 9 == 4:
        glued += "%03d, %04d\r\n" % (50 + i % 7, 1490 + i % 20)
text = text[:start] + glued + text[end:]
cut = "Vitesse = [1200, 1200, 1287, 13"
text = cut + banner + text
open(sys.argv[2], "wb").write(text.replace("\n\r", "\n").replace("\n", "\r\n").encode("ascii"))
PY
cp "$FIX"/*.log "$work/"
# The dc log split: its reports alone, its regulation alone, its harmonic
# report alone.
python3 - "$FIX/dc.log" "$work" <<'PY'
import re, sys
text = open(sys.argv[1], "rb").read().decode("ascii")
trace = re.compile(r"[01]\d\d, [0-4]\d\d\d\r\n")
open(sys.argv[2] + "/dc_reports.log", "wb").write(trace.sub("", text).encode("ascii"))
open(sys.argv[2] + "/dc_regulation.log", "wb").write("".join(trace.findall(text)).encode("ascii"))
reports = trace.sub("", text)
harmonic = reports[reports.index("% Reponse harmonique"):]
open(sys.argv[2] + "/dc_harmonic.log", "wb").write(harmonic.encode("ascii"))
PY
: >"$work/empty.log"
head -c 200 "$FIX/fo20.log" >"$work/banner_only.log"

# Damaged copies of the first-order log, one fault each: bytes that are not
# UTF-8 (a stray 0xFF before the banner, Latin-1 and UTF-8 accents in a
# comment); a value that is not a finite number in one place; a gain so
# large that the fit's residual overflows.
python3 - "$FIX/fo20.log" "$work" <<'PY'
import sys
text = open(sys.argv[1], "rb").read()
def put(name, value, index):
    start = text.index(name + b" = [") + len(name) + 4
    end = text.index(b"]", start)
    values = text[start:end].split(b", ")
    values[index] = value
    return text[:start] + b", ".join(values) + text[end:]
logs = {
    "bytes": b"\xff" + text.replace(b"% Reponse harmonique", b"% R\xe9ponse harmonique \xc3\xa9"),
    "nan_gain": put(b"Gain", b"NaN", 6),
    "inf_phase": put(b"Phase", b"-Inf", 9),
    "nan_freq": put(b"F", b"NaN", 0),
    "huge_sample": put(b"Vitesse", b"1e999", 5),
    "huge_gain": put(b"Gain", b"1e300", 2),
}
for name, data in logs.items():
    open("%s/%s.log" % (sys.argv[2], name), "wb").write(data)
PY
# Long captures: the regulation run for two megabytes (the reader takes the
# log in pieces of one: the first ends inside the run), the step report cut
# by the second piece's end with trace lines glued into it, then the
# harmonic report; and the same with CR alone ending every line.
python3 - "$work/fo20_term.log" "$work" >"$work/long_traces" <<'PY'
import re, sys
text = open(sys.argv[1], "rb").read()
trace = re.compile(rb"[01]\d\d, [0-4]\d\d\d\r\r?\n")
runs = [m.group(0) for m in trace.finditer(text[:text.index(b"% ----")])]
assert len(runs) >= 50
steady = b"".join(runs[-50:])
body = text[text.index(b"% ----"):]
head = b"".join(runs)
while len(head) < 2 ** 21 - 700:
    head += steady
long = head + body
open(sys.argv[2] + "/long.log", "wb").write(long)
open(sys.argv[2] + "/long_cr.log", "wb").write(re.sub(rb"\r*\n\r*", b"\r", long))
print(len(trace.findall(long)))
PY
long_traces=$(cat "$work/long_traces")

# Runs the tool; leaves stdout, stderr and the status behind.
run() {
  local name=$1; shift
  "$ID" "$@" >"$work/$name.out" 2>"$work/$name.err"
  echo $? >"$work/$name.rc"
}
status() {  # name, expected status
  [ "$(cat "$work/$1.rc")" = "$2" ] ||
    fail "$1: exit status $(cat "$work/$1.rc"), not $2: $(cat "$work/$1.err")"
}
said() {  # name, stream (out|err), text it must hold
  grep -qF -- "$3" "$work/$1.$2" || fail "$1: no \"$3\" in its std$2: $(cat "$work/$1.$2")"
}

run fo20 "$work/fo20.log" --json "$work/fo20.json" --export "$work/fo20_model.m"
run fo20_term "$work/fo20_term.log" --json "$work/fo20_term.json" --no-png
run fo20_slow "$work/fo20.log" --json "$work/fo20_slow.json" --tau-cl 30 --no-png
run dc "$work/dc.log" --json "$work/dc.json" --export "$work/dc_model.m" -o "$work/dc_pic"
run split "$work/dc_reports.log" --regulation "$work/dc_regulation.log" --json "$work/split.json" --no-png
run harmonic_only "$work/dc_harmonic.log" --json "$work/harmonic_only.json" --no-png
run noregul "$work/dc_reports.log" --regulation "$work/dc_harmonic.log" --no-png
status noregul 1
said noregul err "dc_harmonic.log: no regulation trace lines"
run noisy "$work/fo8_noise3.log" --json "$work/noisy.json" --no-png
run weak "$FIX/fo12.log" --json "$work/weak.json" -o "$work/weak"
run short_arm "$FIX/fo80_short_arm.log" --json "$work/short_arm.json" --no-png
for name in bytes nan_gain inf_phase nan_freq huge_sample huge_gain long long_cr; do
  run $name "$work/$name.log" --json "$work/$name.json" --no-png
done
run still "$work/still.log" --json "$work/still.json" --no-png
for name in fo20 fo20_term fo20_slow dc noisy split harmonic_only weak short_arm \
  bytes nan_gain inf_phase nan_freq huge_sample long long_cr; do
  status $name 0
done
[ ! -s "$work/fo20.err" ] || fail "fo20: warnings on whole reports: $(cat "$work/fo20.err")"
# One line per model, the kept order marked.
said fo20 out "step, order 1, kept: K = 30.00"
said fo20 out "harmonic, order 1, kept: K = "
said fo20 out "step, order 2:"
said dc out "harmonic, order 2, kept:"
said dc out "regulation, measured (300 samples from 0 counts)"
said fo20 out "regulator, SIMC PI (Skogestad 2003)"
said fo20_term err "the log holds 2 step reports; using the last"
[ -s "$work/fo20-regulation.png" ] || fail "fo20: no regulation picture"
[ -s "$work/dc_pic-regulation.png" ] || fail "dc: -o not followed"

# Bytes that are not UTF-8 read as bytes; values that are not finite left
# out with a message, the rest fitted (the figures are checked below); a
# fit whose residual is not finite refused, the other report still fitted.
said bytes err "4 bytes outside ASCII read as"
said nan_gain err "harmonic: the point at 2.13 Hz (NaN dB, -15.38 degrees) is not used"
said inf_phase err "harmonic: the point at 6.96 Hz (27.07 dB, -Inf degrees) is not used"
said nan_freq err "harmonic: the point at NaN Hz ("
said huge_sample err "Vitesse: 1 samples that are not finite numbers (NaN, Inf), not used (first at sample 5)"
status huge_gain 2
said huge_gain err "harmonic: the fit's rms_db is"
said huge_gain err "not finite: no model is presented"
grep -q "^harmonic, order" "$work/huge_gain.out" && fail "huge_gain: a harmonic model was printed"
said huge_gain out "step, order 1, kept: K = 30.00"

# A long capture read in pieces: a piece's end inside the step report, CR
# alone as line end; the regulation's first 10 s compared.
said long out "samples from 0 counts, the first 10000 compared)"
for name in long long_cr; do
  "$PLOT" --no-png "$work/$name.log" >"$work/${name}_plot.out" 2>&1 ||
    fail "veltrano-plot $name: $(cat "$work/${name}_plot.out")"
  grep -qF "skipped $long_traces regulation trace lines" "$work/${name}_plot.out" ||
    fail "$name: not $long_traces trace lines: $(cat "$work/${name}_plot.out")"
done

# A motor too weak for the set point: said so, what the instrument does, no
# gains and no figures of a regulation that never gets there.
said weak out "regulator: the set point, 1500 counts, is out of reach: at full duty the step model settles at 1200 counts, 300 short"
said weak out "hold the duty at 100 % and the speed near 1200 counts"
said weak out "duty at 100 % in 300 of them, the speed ends near 1200 counts"
grep -Eq "SIMC|NaN|rise|overshoot" "$work/weak.out" && fail "weak: gains or figures given: $(cat "$work/weak.out")"
[ -s "$work/weak-regulation.png" ] || fail "weak: no regulation picture"

# A step armed too briefly: said, with how far K may be off.
said short_arm err "step: the speed before the step, 1172 counts at 40 %, is 28 counts below 40 % of the final 3000 counts"
said short_arm err "K may then be 1.6 % high, 30.00 counts/%"
for name in fo20 dc noisy; do
  grep -q "before the step" "$work/$name.err" && fail "$name: a settled step said unsettled: $(cat "$work/$name.err")"
done

# A motor that never moved: a reason per report, status 2, no fit.
status still 2
said still err "step: the speed stays at 0 counts over the 200 samples: the motor did not move"
said still err "harmonic: all 15 gains are -inf: the motor never moved, nothing to fit"
grep -q "order" "$work/still.out" && fail "still: a model was printed: $(cat "$work/still.out")"

# Usage and file errors.
run noarg
status noarg 2
said noarg err "usage:"
run missing "$work/missing.log"
status missing 2
said missing err "missing.log: no such file"
run empty "$work/empty.log"
status empty 1
said empty err "the log is empty"
run banner "$work/banner_only.log"
status banner 1
said banner err "no step or harmonic report to identify"
run badtau "$work/fo20.log" --tau-cl -3
status badtau 2
said badtau err "--tau-cl needs a positive time in ms"

# The plot tool draws the identified models (dc: second order kept).
"$PLOT" -o "$work/dcplot" "$work/dc.log" >"$work/plot.out" 2>"$work/plot.err" ||
  fail "veltrano-plot dc: $(cat "$work/plot.err")"
grep -q "^fit: K = 29.8.* order 2 tau2 = 0\.[3-7]" "$work/plot.out" ||
  fail "veltrano-plot dc: step fit: $(cat "$work/plot.out")"
grep -q "^harmonic fit: K = 29.8.* order 2 " "$work/plot.out" ||
  fail "veltrano-plot dc: harmonic fit: $(cat "$work/plot.out")"
for png in dcplot-step dcplot-bode fo20-regulation; do
  python3 -c "
import struct, sys
d = open(sys.argv[1], 'rb').read(24)
sys.exit(d[:8] != b'\x89PNG\r\n\x1a\n' or struct.unpack('>II', d[16:24]) != (960, 640))" \
    "$work/$png.png" || fail "$png.png is not a 960x640 PNG"
done

# The figures, the JSON and the export, in one Octave run.
cat >"$work/identify_checks.m" <<'EOF'
1;
function ok = check(cond, what, varargin)
  ok = all(cond(:));
  if !ok
    printf("FAIL: %s\n", sprintf(what, varargin{:}));
  end
end
% The truth within `widen` times the 95 % interval around the estimate.
function n = covers(r, field, truth, widen)
  ci = r.([field "_ci95"]);
  mid = mean(ci);
  n = abs(truth - mid) <= widen * (ci(2) - ci(1)) / 2;
end
bad = 0;
J = @(name) jsondecode(fileread([name ".json"]));
fo = J("fo20");
term = J("fo20_term");
slow = J("fo20_slow");
dc = J("dc");
noisy = J("noisy");
% First order, no noise: within 0.5 %, intervals around the truth, the two
% fits agree within 0.1 dB and 1 degree at every frequency. With noise:
% within 3 %, and the truth within 1.5 times the 95 % interval (one seed;
% the benchmark counts the coverage over seeds).
for c = {{fo, 0.005, "fo20", 1}, {noisy, 0.03, "noisy", 1.5}}
  c = c{1};
  r = c{1}; tol = c{2}; widen = c{4};
  truth = [30, 20];
  if strcmp(c{3}, "noisy")
    truth = [30, 8];
  end
  for part = {"step", "harmonic"}
    x = r.(part{1});
    bad += !check(x.order == 1, "%s %s: order %d", c{3}, part{1}, x.order);
    bad += !check(abs(x.K / truth(1) - 1) < tol && abs(x.tau_ms / truth(2) - 1) < tol, ...
                  "%s %s: K = %g, tau = %g ms", c{3}, part{1}, x.K, x.tau_ms);
    bad += !check(covers(x, "K", truth(1), widen) && covers(x, "tau_ms", truth(2), widen), ...
                  "%s %s: intervals K [%g %g] tau [%g %g]", c{3}, part{1}, x.K_ci95, x.tau_ms_ci95);
    bad += !check(isfield(x, "delay_ms") && numel(x.delay_ms_ci95) == 2 && numel(x.models) == 2, ...
                  "%s %s: delay or models missing", c{3}, part{1});
  end
end
bad += !check(fo.agreement.max_model_db < 0.1 && fo.agreement.max_model_deg < 1, ...
              "fo20: fits agree within %g dB, %g deg", fo.agreement.max_model_db, fo.agreement.max_model_deg);
bad += !check(numel(fo.agreement.points) == 15, "fo20: %d agreement points", numel(fo.agreement.points));
bad += !check(fo.step.residual_counts < 0.5 && fo.harmonic.residual_db < 0.02 && fo.harmonic.residual_deg < 0.05, ...
              "fo20: residuals %g counts, %g dB, %g deg", fo.step.residual_counts, ...
              fo.harmonic.residual_db, fo.harmonic.residual_deg);
% The terminal capture reads as the bench's capture.
bad += !check(abs(term.step.K - fo.step.K) < 1e-9 && abs(term.harmonic.tau_ms - fo.harmonic.tau_ms) < 1e-9, ...
              "terminal capture: K %g vs %g", term.step.K, fo.step.K);
bad += !check(term.regulator.measured.samples == 300, "terminal capture: %d regulation samples", ...
              term.regulator.measured.samples);
% dc motor: the second order kept by both, within 0.5 dB and 3 degrees of
% every point; the electrical pole near L / R = 0.5 ms.
for part = {"step", "harmonic"}
  x = dc.(part{1});
  bad += !check(x.order == 2 && x.tau2_ms > 0.3 && x.tau2_ms < 0.7, "dc %s: order %d tau2 %g", ...
                part{1}, x.order, x.tau2_ms);
end
bad += !check(dc.harmonic.largest_residual_db < 0.5 && dc.harmonic.largest_residual_deg < 3, ...
              "dc: largest residual %g dB %g deg", dc.harmonic.largest_residual_db, dc.harmonic.largest_residual_deg);
% The firmware's own law predicts the bench's regulation nearly sample for
% sample (both motors, from rest).
for c = {{fo, "fo20"}, {dc, "dc"}}
  c = c{1};
  g = c{1}.regulator;
  bad += !check(g.measured.prediction_rms_counts < 2, "%s: prediction off by %g counts rms", c{2}, ...
                g.measured.prediction_rms_counts);
  bad += !check(g.measured.law_duties_matched == g.measured.samples, "%s: the law gives %d of %d duties", ...
                c{2}, g.measured.law_duties_matched, g.measured.samples);
  bad += !check(abs(g.firmware.predicted.rise_ms - g.measured.rise_ms) <= 1 && ...
                abs(g.firmware.predicted.settling_ms - g.measured.settling_ms) <= 3 && ...
                abs(g.firmware.predicted.overshoot_counts - g.measured.overshoot_counts) <= 2, ...
                "%s: predicted %s vs measured %s", c{2}, jsonencode(g.firmware.predicted), jsonencode(g.measured));
  bad += !check(g.firmware.Kc == 0.0847 && abs(g.firmware.Ti_ms - 0.0847 / 0.0023) < 1e-6, ...
                "%s: firmware gains %g %g", c{2}, g.firmware.Kc, g.firmware.Ti_ms);
end
% A regulation from another file is the same run; a harmonic report alone
% gives the regulator its model.
split = J("split");
bad += !check(isequal(split.regulator.measured, dc.regulator.measured), "--regulation: %s vs %s", ...
              jsonencode(split.regulator.measured), jsonencode(dc.regulator.measured));
ho = J("harmonic_only");
bad += !check(strcmp(ho.regulator.model, "harmonic") && !isfield(ho, "step") && !isfield(ho.regulator, "measured") ...
              && abs(ho.harmonic.K - dc.harmonic.K) < 1e-9, "harmonic alone: %s", jsonencode(ho.regulator));
% SIMC: Kc = tau1 / (K (tau_cl + theta)), Ti = min(tau1, 4 (tau_cl + theta)),
% theta the delay plus half a sample; by default at the firmware's tau_cl.
s = slow.regulator.suggested;
theta = max(slow.step.delay_ms, 0) + 0.5;
bad += !check(s.tau_cl_ms == 30 && abs(s.Kc - slow.step.tau_ms / (slow.step.K * (30 + theta))) < 1e-12 ...
              && abs(s.Ti_ms - slow.step.tau_ms) < 1e-12 && abs(s.q0 - s.Kc * (1 + 1 / s.Ti_ms)) < 1e-12, ...
              "SIMC for 30 ms: %s", jsonencode(s));
d = dc.regulator;
bad += !check(d.suggested.tau_cl_ms == d.firmware.tau_cl_ms && d.firmware.tau_cl_ms > 10 && d.firmware.tau_cl_ms < 20, ...
              "dc: default tau_cl %g, firmware's %g", d.suggested.tau_cl_ms, d.firmware.tau_cl_ms);
bad += !check(abs(d.suggested.Kc / 0.0847 - 1) < 0.15, "dc: SIMC Kc %g far from the firmware's", d.suggested.Kc);
% Damaged logs: what is left of them fitted as the whole log is, within
% 0.5 %, with finite intervals that are not empty.
for c = {"bytes", "nan_gain", "inf_phase", "nan_freq", "huge_sample", "long", "long_cr"}
  r = J(c{1});
  for part = {"step", "harmonic"}
    x = r.(part{1});
    bad += !check(abs(x.K / 30 - 1) < 0.005 && abs(x.tau_ms / 20 - 1) < 0.005, "%s %s: K = %g, tau = %g ms", ...
                  c{1}, part{1}, x.K, x.tau_ms);
    w = [diff(x.K_ci95), diff(x.tau_ms_ci95), diff(x.delay_ms_ci95)];
    bad += !check(all(isfinite(w) & w > 0), "%s %s: intervals %s", c{1}, part{1}, num2str(w));
  end
end
bytes = J("bytes");
bad += !check(bytes.step.K == fo.step.K && bytes.harmonic.tau_ms == fo.harmonic.tau_ms, ...
              "bytes: K %g vs %g", bytes.step.K, fo.step.K);
for c = {"nan_gain", "inf_phase", "nan_freq"}
  bad += !check(J(c{1}).harmonic.points == 14, "%s: %d points", c{1}, J(c{1}).harmonic.points);
end
bad += !check(J("huge_sample").step.used == 199, "huge_sample: %d samples used", J("huge_sample").step.used);
% The long capture reads as the short one it was made from: the same
% reports, and the same regulation from rest, the first 10 s compared.
for c = {"long", "long_cr"}
  r = J(c{1});
  bad += !check(r.step.K == term.step.K && r.harmonic.tau_ms == term.harmonic.tau_ms, ...
                "%s: K %g vs %g", c{1}, r.step.K, term.step.K);
  m = r.regulator.measured;
  bad += !check(m.samples > 80000 && m.compared_samples == 10000 && m.rise_ms == term.regulator.measured.rise_ms ...
                && m.start_counts == 0, "%s: measured %s", c{1}, jsonencode(m));
end
% Out of reach: no gains suggested, the level at full duty said.
weak = J("weak");
bad += !check(!weak.regulator.reachable && !isfield(weak.regulator, "suggested") ...
              && abs(weak.regulator.full_duty_counts / 1200 - 1) < 0.01 ...
              && abs(weak.regulator.measured.final_counts / 1200 - 1) < 0.01, "weak: %s", jsonencode(weak.regulator));
bad += !check(fo.regulator.reachable && dc.regulator.reachable, "fo20 or dc: set point out of reach");
% Armed too briefly: K 1.55 % high; the proportional K is the truth.
sa = J("short_arm").step.before_step;
bad += !check(!sa.settled && sa.K_off_pct > 1.3 && sa.K_off_pct < 1.8 && abs(sa.K_if_proportional / 30 - 1) < 0.003, ...
              "short arm: %s", jsonencode(sa));
bad += !check(fo.step.before_step.settled && dc.step.before_step.settled && noisy.step.before_step.settled, ...
              "settled steps said unsettled");
% The 95 % intervals of the noisy step, recomputed from the log's samples
% and the reported model: Jacobian at the optimum, the residuals' variance
% on n - p = 196 degrees of freedom, Student's t 0.975 quantile for 196
% (1.97214, from the tables).
L = veltrano_read_log(fileread("fo8_noise3.log"));
y = L.step.vals;
k = (0:199)';
x = noisy.step;
p = [x.y0; x.K; x.tau_ms; x.delay_ms];
model = @(p) veltrano_step_samples(struct("y0", p(1), "K", p(2), "tau", p(3), "tau2", 0, "delay", p(4)), k, 40);
Jm = zeros(200, 4);
for i = 1:4
  h = 1e-6 * max(abs(p(i)), 1);
  e = zeros(4, 1);
  e(i) = h;
  Jm(:, i) = (model(p + e) - model(p - e)) / (2 * h);
end
r = model(p) - y;
half = 1.97214 * sqrt(diag((r' * r) / (200 - 4) * inv(Jm' * Jm)));
got = [diff(x.K_ci95), diff(x.tau_ms_ci95), diff(x.delay_ms_ci95)]' / 2;
bad += !check(abs(got ./ half(2:4) - 1) < 0.002, "noisy step: 95 %% half-widths K, tau, delay %s, not %s", ...
              num2str(got', 6), num2str(half(2:4)', 6));
% The same for the first-order motor's harmonic fit: each point weighted by
% its uncertainty as the fit found it (gain in nepers, phase in radians),
% 30 residuals, 3 parameters, t 0.975 for 27 degrees of freedom: 2.05183.
L = veltrano_read_log(fileread("fo20.log"));
f = veltrano_frequencies(L.harmonic.f);
fits = veltrano_fit_harmonic(f, L.harmonic.g, L.harmonic.p, true);
w = fits{1};
sigma = [w.sigma_db * log(10) / 20; w.sigma_deg * pi / 180];
sse = sum(([w.r_db * log(10) / 20; w.r_deg * pi / 180] ./ sigma) .^ 2);
x = fo.harmonic;
p = [x.K; x.tau_ms; x.delay_ms];
logH = @(p) log(veltrano_freq(struct("K", p(1), "tau", p(2), "tau2", 0, "delay", p(3)), f));
Jm = zeros(30, 3);
for i = 1:3
  h = 1e-6 * max(abs(p(i)), 1);
  e = zeros(3, 1);
  e(i) = h;
  d = (logH(p + e) - logH(p - e)) / (2 * h);
  Jm(:, i) = [real(d); imag(d)] ./ sigma;
end
half = 2.05183 * sqrt(diag(sse / (30 - 3) * inv(Jm' * Jm)));
got = [diff(x.K_ci95), diff(x.tau_ms_ci95), diff(x.delay_ms_ci95)]' / 2;
bad += !check(abs(got ./ half - 1) < 0.002, "fo20 harmonic: 95 %% half-widths K, tau, delay %s, not %s", ...
              num2str(got', 6), num2str(half', 6));
% The export: the control package's models match the JSON's coefficients
% and the instrument's sampling.
pkg load control
for c = {{"fo20_model.m", fo}, {"dc_model.m", dc}}
  c = c{1};
  clear -regexp ^Gd?_
  run(c{1});
  x = c{2}.step;
  f = [0.2; 5; 50];
  w = 2 * pi * f;
  Hd = squeeze(freqresp(Gd_step, w));
  m = struct("K", x.K, "tau", x.tau_ms, "tau2", x.tau2_ms, "delay", x.delay_ms);
  bad += !check(abs(Hd ./ veltrano_freq(m, f) - 1) < 1e-9, "%s: Gd_step is not the sampled model", c{1});
  [nd, dd] = tfdata(Gd_step, "vector");
  bad += !check(abs(dcgain(G_step) / x.K - 1) < 1e-9 && abs(dcgain(Gd_step) / x.K - 1) < 1e-9, ...
                "%s: dc gains %g %g", c{1}, dcgain(G_step), dcgain(Gd_step));
  cd = x.coefficients.discrete;
  bad += !check(abs(polyval(cd.num_zinv(end:-1:1), 1) / polyval(cd.den_zinv(end:-1:1), 1) / x.K - 1) < 1e-9, ...
                "%s: JSON discrete coefficients", c{1});
  % The Pade forms are always there: G itself when the delay is not above 0.
  for part = {"step", "harmonic"}
    G = eval(["G_" part{1}]);
    Gp = eval(["G_" part{1} "_pade"]);
    d = max(c{2}.(part{1}).delay_ms, 0) * 1e-3;
    ratio = squeeze(freqresp(Gp, w)) ./ squeeze(freqresp(G, w));
    bad += !check(abs(ratio - (1 - 1i * w * d / 2) ./ (1 + 1i * w * d / 2)) < 1e-9, ...
                  "%s: G_%s_pade for a delay of %g ms", c{1}, part{1}, d * 1e3);
  end
  % Without the dead time the sampled model is the zero-order-hold
  % discretisation of the continuous one.
  Hz = squeeze(freqresp(c2d(G_step, 1e-3, "zoh"), w));
  lag = exp(-1i * w * x.delay_ms * 1e-3);
  bad += !check(abs(Hz .* lag ./ Hd - 1) < 2e-3, "%s: c2d(G) is not Gd: %s", c{1}, num2str(abs(Hz .* lag ./ Hd - 1)'));
end
exit(bad > 0);
EOF
(cd "$work" && octave-cli --norc --quiet --no-window-system --path "$SRC/tools/octave" identify_checks.m \
   2>"$work/checks.err") || fail "figures, JSON or export (above): $(grep -v execution_exception "$work/checks.err")"

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "veltrano-identify: first-order, dc, noisy and still motors, terminal capture, export, PI advice: ok"
