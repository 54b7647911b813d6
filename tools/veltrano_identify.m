1; % script file: the functions below, then the main program at the end

% Identifies the motor from a captured serial log of the instrument: a model
% per report (step, harmonic), their agreement, the model as control-package
% code, and PI gains with the regulation they predict.
% Run through tools/veltrano-identify, which checks the tools it needs.

function usage(fid)
  fprintf(fid, [ ...
    "usage: veltrano-identify [--json FILE] [--export FILE.m] [--regulation LOG2]\n" ...
    "                         [--tau-cl MS] [-o PREFIX] [--no-png] LOG\n" ...
    "  Fits first- and second-order models with dead time to the step and\n" ...
    "  harmonic reports found in LOG, keeps an order by the Bayesian\n" ...
    "  information criterion, and suggests PI gains (SIMC) for the regulation.\n" ...
    "  --json FILE        the models, intervals, residuals and coefficients\n" ...
    "  --export FILE.m    an Octave script building the models (control package)\n" ...
    "  --regulation LOG2  a regulation run of the same motor (trace lines), to\n" ...
    "                     compare with the prediction (default: the one in LOG)\n" ...
    "  --tau-cl MS        closed-loop time constant for the suggested gains\n" ...
    "                     (default: the one the firmware's regulator reaches)\n" ...
    "  -o PREFIX          PREFIX-regulation.png (default: LOG without extension)\n" ...
    "  --no-png           draw nothing\n"]);
end

function note(fmt, varargin)
  fprintf(stderr, ["veltrano-identify: " fmt "\n"], varargin{:});
end

function fail(code, fmt, varargin)
  note(fmt, varargin{:});
  fflush(stdout);
  fflush(stderr);
  quit(code, "force");
end

% The log read in pieces (veltrano_read_log), as bytes.
function L = read_log(file)
  if isfolder(file)
    fail(2, "%s: is a folder, not a log", file);
  elseif !exist(file, "file")
    fail(2, "%s: no such file", file);
  end
  fid = fopen(file, "r");
  if fid < 0
    fail(2, "%s: cannot read it", file);
  end
  L = veltrano_read_log(fid);
  fclose(fid);
end

% "30.001 [29.995, 30.008]" with the digits the interval calls for.
function s = with_ci(v, h)
  if !isfinite(h)
    s = sprintf("%.4g [?]", v);
    return;
  end
  d = max(0, min(6, 1 - floor(log10(max(h, 1e-12)))));
  s = sprintf("%.*f [%.*f, %.*f]", d, v, d, v - h, d, v + h);
end

function s = model_text(m)
  s = sprintf("K = %s counts/%%, tau = %s ms", with_ci(m.K, m.ci.K), with_ci(m.tau, m.ci.tau));
  if m.order == 2
    s = [s, sprintf(", tau2 = %s ms", with_ci(m.tau2, m.ci.tau2))];
  end
  s = [s, sprintf(", delay = %s ms", with_ci(m.delay, m.ci.delay))];
end

function need_value(args, i)
  if i == numel(args)
    fail(2, "%s needs a value", args{i});
  end
end

function s = ifelse_str(c, a, b)
  if c
    s = a;
  else
    s = b;
  end
end

function ci = interval(v, h)
  ci = [v - h, v + h];
end

function j = model_json(m)
  j.order = m.order;
  j.K = m.K;
  j.K_ci95 = interval(m.K, m.ci.K);
  j.tau_ms = m.tau;
  j.tau_ms_ci95 = interval(m.tau, m.ci.tau);
  j.tau2_ms = m.tau2;
  j.tau2_ms_ci95 = interval(m.tau2, m.ci.tau2);
  j.delay_ms = m.delay;
  j.delay_ms_ci95 = interval(m.delay, m.ci.delay);
  j.bic = m.bic;
  j.identified = m.identified;
end

function j = figures_json(s)
  j = struct("rise_ms", s.rise_ms, "overshoot_counts", s.overshoot, ...
             "overshoot_pct", s.overshoot_pct, "settling_ms", s.settling_ms);
end

function s = figures_text(s)
  rise = "rise: 90 % not reached";
  if isfinite(s.rise_ms)
    rise = sprintf("rise %g ms", s.rise_ms);
  end
  settling = "not settled within 2 %";
  if isfinite(s.settling_ms)
    settling = sprintf("settling %g ms", s.settling_ms);
  end
  s = sprintf("%s, overshoot %g counts (%.1f %%), %s", rise, s.overshoot, s.overshoot_pct, settling);
end

% Time to 63.2 % of the linear closed loop's unit step, less the delay the
% tuning rule counts: the closed-loop time constant in the rule's sense.
function tc = closed_loop_tau(m, q0, q1)
  y = veltrano_regulate(m, q0, q1, 5000, struct("linear", true));
  i = find(y >= 1 - exp(-1), 1);
  if isempty(i) || i < 2
    tc = NaN;
    return;
  end
  t63 = (i - 2) + (1 - exp(-1) - y(i - 1)) / (y(i) - y(i - 1));
  [~, theta] = veltrano_half_rule(m);
  tc = t63 - theta;
end

% "" when the model m, its residual (the fields named) and its 95 %
% intervals are finite numbers; else what is not, e.g. "rms_db and K
% interval are".
function s = not_finite(m, residuals)
  what = {};
  for r = residuals
    if !isfinite(m.(r{1}))
      what{end + 1} = r{1};
    end
  end
  names = {"K", "tau", "delay"};
  if m.order == 2
    names{end + 1} = "tau2";
  end
  for n = names
    if !isfinite(m.(n{1})) || !isfinite(m.ci.(n{1}))
      what{end + 1} = [n{1} " interval"];
    end
  end
  s = "";
  if !isempty(what)
    s = [strjoin(what, ", "), ifelse_str(numel(what) == 1, " is", " are")];
  end
end

% The suggested gains' curve in the regulation picture, when there are
% suggested gains.
function s = simc_curve(t, column, title)
  s = "";
  if !isempty(t)
    s = sprintf(", $p using 1:%d with lines lw 2 dt 2 lc rgb \"#77AC30\" title %s", column, ...
                veltrano_gp_text(title));
  end
end

function c = simc_columns(t, n)
  c = zeros(n, 0);
  if !isempty(t)
    c = [t.speed, t.duty];
  end
end

% --- Main -----------------------------------------------------------------

args = argv();
file = "";
json_out = "";
export_out = "";
regul_file = "";
tau_cl = NaN;
prefix = "";
draw = true;
i = 1;
while i <= numel(args)
  a = args{i};
  switch a
    case {"-h", "--help"}
      usage(stdout);
      quit(0, "force");
    case "--json"
      need_value(args, i);
      json_out = args{++i};
    case "--export"
      need_value(args, i);
      export_out = args{++i};
    case "--regulation"
      need_value(args, i);
      regul_file = args{++i};
    case "--tau-cl"
      need_value(args, i);
      tau_cl = str2double(args{++i});
      if !(isfinite(tau_cl) && tau_cl > 0)
        fail(2, "--tau-cl needs a positive time in ms, not %s", args{i});
      end
    case "-o"
      need_value(args, i);
      prefix = args{++i};
    case "--no-png"
      draw = false;
    otherwise
      if a(1) == '-' && numel(a) > 1
        usage(stderr);
        fail(2, "unknown option %s", a);
      end
      if !isempty(file)
        usage(stderr);
        fail(2, "one log at a time");
      end
      file = a;
  end
  i = i + 1;
end
if isempty(file)
  usage(stderr);
  fail(2, "no log given");
end
L = read_log(file);
if L.bytes == 0
  fail(1, "%s: the log is empty", file);
end
if isempty(prefix)
  [d, base] = fileparts(file);
  prefix = fullfile(d, base);
end
for n = L.notes
  note("%s", n{1});
end
if !isempty(L.error)
  fail(1, "%s", L.error);
end
runs = L.regulation;
L.regulation = [];
if !isempty(regul_file)
  R = read_log(regul_file);
  runs = R.regulation;
  if isempty(runs)
    fail(1, "%s: no regulation trace lines", regul_file);
  end
end
if isempty(L.step) && isempty(L.harmonic)
  fail(1, "%s: no step or harmonic report to identify", file);
end

out = struct("log", file, "criterion", "BIC (Schwarz 1978): n ln(SSE/n) + p ln n");
unfit = {};
step_model = [];
harm_model = [];

% Step report.
if !isempty(L.step)
  s = L.step;
  k = (0:numel(s.vals) - 1)';
  y = s.vals;
  % Samples at the converter's limits were clipped; outside them, corrupt.
  bad = !isfinite(y) | y <= 0 | y >= 4095;
  fits = {};
  seen = y(isfinite(y));
  if !isempty(seen) && max(seen) - min(seen) < 2
    unfit{end + 1} = sprintf(["step: the speed stays at %g counts over the %d samples:" ...
                              " the motor did not move, nothing to fit"], median(seen), numel(seen));
  else
    odd = !isfinite(y);
    if any(odd)
      note("Vitesse: %d samples that are not finite numbers (NaN, Inf), not used (first at sample %d)",
           nnz(odd), k(find(odd, 1)));
    end
    if any(bad & !odd)
      note("Vitesse: %d samples at or past the converter's limits 0 and 4095, not used (first at sample %d)",
           nnz(bad & !odd), k(find(bad & !odd, 1)));
    end
    fits = veltrano_fit_step(k(!bad), y(!bad), s.r0);
    if isempty(fits)
      unfit{end + 1} = sprintf("step: %d usable samples, not a step: nothing to fit", nnz(!bad));
    end
  end
  if !isempty(fits)
    [best, why] = veltrano_choose(fits);
    broken = not_finite(best, {"rms"});
    if !isempty(broken)
      unfit{end + 1} = sprintf("step: the fit's %s not finite: no model is presented", broken);
      fits = {};
    end
  end
  if !isempty(fits)
    for f = fits
      m = f{1};
      kept = ifelse_str(m.order == best.order, ", kept", "");
      printf("step, order %d%s: %s, y0 = %.1f counts, rms %.3f counts, BIC %.1f\n", m.order, kept, ...
             model_text(m), m.y0, m.rms, m.bic);
    end
    if max(k) - 1 < 3 * best.tau
      note("step: the record ends %d ms after the step, under 3 tau: K and tau are extrapolated",
           max(k) - 1);
    end
    before = veltrano_unsettled(best, s.r0);
    if !before.settled
      note("%s", before.text);
    end
    step_model = best;
    step_model.offset = best.y0 - best.K * s.r0;
    j = model_json(best);
    j.samples = numel(y);
    j.used = nnz(!bad);
    j.duty_from = s.r0;
    j.duty_to = 100;
    j.y0 = best.y0;
    j.residual_counts = best.rms;
    j.before_step = struct("level_counts", before.level, "proportional_level_counts", before.line, ...
                           "settled", before.settled, "K_if_proportional", before.K_line, ...
                           "K_off_pct", before.K_off_pct);
    j.choice = why;
    j.models = {model_json(fits{1}), model_json(fits{2})};
    [j.coefficients, ~] = veltrano_export(best, "");
    out.step = j;
  end
end

% Harmonic report.
if !isempty(L.harmonic)
  h = L.harmonic;
  n = min([numel(h.g), numel(h.p), numel(h.f)]);
  [f, known] = veltrano_frequencies(h.f(1:n));
  g = h.g(1:n);
  p = h.p(1:n);
  ok = isfinite(h.f(1:n)) & f > 0 & isfinite(g) & isfinite(p);
  for i = find(!ok & any(isfinite(g)))'
    note("harmonic: the point at %s Hz (%s dB, %s degrees) is not used", num2str(h.f(i), "%.2f"), ...
         num2str(g(i)), num2str(p(i)));
  end
  fits = {};
  if nnz(ok) >= 5
    % The detection is replayed on the instrument's own table only.
    replay = known && n == 15;
    fits = veltrano_fit_harmonic(f, g, p, replay, ok);
  end
  if isempty(fits)
    if n > 0 && all(g(1:n) == -Inf)
      why = sprintf("all %d gains are -inf: the motor never moved", n);
    elseif n > 0 && !any(isfinite(g))
      why = sprintf("none of the %d gains is a number", n);
    else
      why = sprintf("%d usable points of %d, 5 needed", nnz(ok), n);
    end
    unfit{end + 1} = sprintf("harmonic: %s, nothing to fit", why);
  else
    [best, why] = veltrano_choose(fits);
    broken = not_finite(best, {"rms_db", "rms_deg"});
    if !isempty(broken)
      unfit{end + 1} = sprintf("harmonic: the fit's %s not finite: no model is presented", broken);
      fits = {};
    end
  end
  if !isempty(fits)
    for f1 = fits
      m = f1{1};
      kept = ifelse_str(m.order == best.order, ", kept", "");
      printf("harmonic, order %d%s: %s, rms %.3f dB %.3f deg, BIC %.1f\n", m.order, kept, ...
             model_text(m), m.rms_db, m.rms_deg, m.bic);
    end
    harm_model = best;
    harm_model.f = f;
    harm_model.g = g;
    harm_model.p = p;
    j = model_json(best);
    j.points = nnz(ok);
    j.residual_db = best.rms_db;
    j.residual_deg = best.rms_deg;
    j.largest_residual_db = max(abs(best.r_db));
    j.largest_residual_deg = max(abs(best.r_deg));
    j.detection_replayed = best.replay;
    j.choice = why;
    j.models = {model_json(fits{1}), model_json(fits{2})};
    [j.coefficients, ~] = veltrano_export(best, "");
    out.harmonic = j;
  end
end

% Agreement: the step model, as the instrument would measure it, against
% each harmonic point; and against the harmonic model.
if !isempty(step_model) && !isempty(harm_model)
  f = harm_model.f;
  use = harm_model.used;
  if harm_model.replay
    Hs = veltrano_replay(step_model, f);
  else
    Hs = veltrano_freq(step_model, f);
  end
  Hp = 10 .^ (harm_model.g / 20) .* exp(1i * harm_model.p * pi / 180);
  e = log(Hs ./ Hp);
  db = real(e) * 20 / log(10);
  deg = imag(e) * 180 / pi;
  em = log(veltrano_freq(step_model, f) ./ veltrano_freq(harm_model, f));
  mdb = real(em) * 20 / log(10);
  mdeg = imag(em) * 180 / pi;
  db(!use) = NaN;
  deg(!use) = NaN;
  [wdb, idb] = max(abs(db));
  [wdeg, ideg] = max(abs(deg));
  printf(["agreement, step model vs the %d harmonic points: at most %.3f dB (%.2f Hz), %.2f deg (%.2f Hz);" ...
          " vs the harmonic model: at most %.3f dB, %.2f deg\n"], nnz(use), wdb, f(idb), wdeg, f(ideg), ...
         max(abs(mdb)), max(abs(mdeg)));
  pts = struct("f_hz", num2cell(f), "db", num2cell(db), "deg", num2cell(deg), ...
               "model_db", num2cell(mdb), "model_deg", num2cell(mdeg));
  out.agreement = struct("max_db", wdb, "max_deg", wdeg, "max_model_db", max(abs(mdb)), ...
                         "max_model_deg", max(abs(mdeg)), "points", pts);
end

% Regulator advice from the step model (the harmonic one without a step).
plant = step_model;
source = "step";
if isempty(plant)
  plant = harm_model;
  source = "harmonic";
  if !isempty(plant)
    plant.offset = 0;
  end
end
if !isempty(plant)
  q0 = 0.087;
  q1 = -0.0847;
  fw.Kc = -q1;
  fw.Ti_ms = -q1 / (q0 + q1);
  fw.tau_cl_ms = closed_loop_tau(plant, q0, q1);
  N = 1000;
  start = 0;
  measured = [];
  total = 0;
  if !isempty(runs)
    % Trace lines that slipped between report pieces make runs of their
    % own: the regulation is the longest run. Its first 10 s are compared
    % with the law (the prediction runs sample by sample: an hour would
    % take minutes).
    [~, longest] = max(arrayfun(@(r) numel(r.speed), runs));
    total = numel(runs(longest).speed);
    N = min(total, 10000);
    measured.speed = double(runs(longest).speed(1:N));
    measured.duty = double(runs(longest).duty(1:N));
    start = measured.speed(1);
  end
  clear runs;
  opts = struct("start", start);
  [sp_fw, du_fw] = veltrano_regulate(plant, q0, q1, N, opts);
  fw.predicted = veltrano_response_figures(sp_fw, 1500);
  reg.model = source;
  % The speed the model settles at under full duty: below the set point no
  % gain helps, and rise, overshoot and settling mean nothing.
  full = plant.offset + plant.K * 100;
  reg.full_duty_counts = full;
  reg.reachable = full >= 1500;
  t = [];
  if reg.reachable
    if isnan(tau_cl)
      tau_cl = fw.tau_cl_ms;
    end
    t = veltrano_simc(plant, tau_cl);
    [t.speed, t.duty] = veltrano_regulate(plant, t.q0, t.q1, N, opts);
    t.predicted = veltrano_response_figures(t.speed, 1500);
    printf("regulator, firmware PI (Kc = %.4f %%/count, Ti = %.1f ms) on the %s model: closed-loop tau %.1f ms; predicted %s\n",
           fw.Kc, fw.Ti_ms, source, fw.tau_cl_ms, figures_text(fw.predicted));
    printf("regulator, %s for tau_cl = %.1f ms: Kc = %.4f %%/count, Ti = %.1f ms (commande += %.5f e(k) %+.5f e(k-1)); predicted %s\n",
           t.rule, tau_cl, t.Kc, t.Ti_ms, t.q0, t.q1, figures_text(t.predicted));
    reg.firmware = struct("q0", q0, "q1", q1, "Kc", fw.Kc, "Ti_ms", fw.Ti_ms, ...
                          "tau_cl_ms", fw.tau_cl_ms, "predicted", figures_json(fw.predicted));
    reg.suggested = struct("rule", t.rule, "reference", ...
                           ["S. Skogestad, Simple analytic rules for model reduction and PID " ...
                            "controller tuning, J. Process Control 13 (2003) 291-309"], ...
                           "tau_cl_ms", tau_cl, "Kc", t.Kc, "Ti_ms", t.Ti_ms, "q0", t.q0, "q1", t.q1, ...
                           "predicted", figures_json(t.predicted));
  else
    printf(["regulator: the set point, 1500 counts, is out of reach: at full duty the %s model settles at" ...
            " %.0f counts, %.0f short. The instrument will hold the duty at 100 %% and the speed near" ...
            " %.0f counts for as long as the regulation runs, its command growing without bound" ...
            " (the law has no anti-windup); no PI gains can change that, so none are suggested\n"], ...
           source, full, 1500 - full, full);
    reg.firmware = struct("q0", q0, "q1", q1, "Kc", fw.Kc, "Ti_ms", fw.Ti_ms);
    reg.out_of_reach = sprintf("full duty gives %.0f counts, %.0f short of the set point", full, 1500 - full);
  end
  if !isempty(measured)
    mf = veltrano_response_figures(measured.speed, 1500);
    err = sqrt(mean((sp_fw - measured.speed) .^ 2));
    % The law alone, run on the measured speeds, gives the measured duties.
    [~, du_law] = veltrano_regulate(plant, q0, q1, N, struct("meas", measured.speed));
    span = sprintf("%d samples from %g counts", N, start);
    if total > N
      span = sprintf("%d samples from %g counts, the first %d compared", total, start, N);
    end
    matched = nnz(du_law == measured.duty);
    if reg.reachable
      printf(["regulation, measured (%s): %s; firmware PI predicted within %.1f counts rms;" ...
              " the law on the measured speeds gives %d of the %d measured duties\n"],
             span, figures_text(mf), err, matched, N);
      reg.measured = figures_json(mf);
    else
      tail = measured.speed(ceil(0.9 * N):N);
      printf(["regulation, measured (%s): duty at 100 %% in %d of them, the speed ends near" ...
              " %.0f counts; firmware PI predicted within %.1f counts rms; the law on the measured speeds" ...
              " gives %d of the %d measured duties\n"],
             span, nnz(measured.duty == 100), mean(tail), err, matched, N);
      reg.measured = struct("final_counts", mean(tail), "full_duty_samples", nnz(measured.duty == 100));
    end
    reg.measured.samples = total;
    reg.measured.compared_samples = N;
    reg.measured.start_counts = start;
    reg.measured.prediction_rms_counts = err;
    reg.measured.law_duties_matched = matched;
    if draw
      tt = (0:N - 1)';
      title = sprintf("Speed regulation at 1500 counts: measured and predicted from the %s model", source);
      if !reg.reachable
        title = sprintf("%s (out of reach: %.0f counts at full duty)", title, full);
      end
      body = [sprintf("set multiplot layout 2,1 title %s\n", veltrano_gp_text(title)), ...
              veltrano_datablock("m", [tt, measured.speed, measured.duty]), ...
              veltrano_datablock("p", [tt, sp_fw, du_fw, simc_columns(t, N)]), ...
              "set ylabel \"speed (counts)\"\nset format x \"\"\nset key right bottom\n", ...
              "plot $m using 1:2 with points pt 7 ps 0.5 lc rgb \"#0072BD\" title \"measured\", ", ...
              "$p using 1:2 with lines lw 2 lc rgb \"#D95319\" title \"predicted, firmware PI\"", ...
              simc_curve(t, 4, sprintf("predicted, SIMC for %.1f ms", tau_cl)), "\n", ...
              "set ylabel \"duty (%)\"\nset xlabel \"time (ms)\"\nset format x \"%g\"\nset yrange [-5:105]\n", ...
              "plot $m using 1:3 with points pt 7 ps 0.5 lc rgb \"#0072BD\" title \"measured\", ", ...
              "$p using 1:3 with lines lw 2 lc rgb \"#D95319\" title \"firmware PI\"", ...
              simc_curve(t, 5, "SIMC"), "\n", ...
              "unset multiplot\n"];
      png = [prefix "-regulation.png"];
      [ok, msg] = veltrano_png(png, body);
      if !ok
        fail(3, "gnuplot could not draw %s:\n%s", png, msg);
      end
      printf("wrote %s\n", png);
    end
  end
  out.regulator = reg;
end

if !isempty(export_out) && !isempty(plant)
  fid = fopen(export_out, "w");
  if fid < 0
    fail(2, "%s: cannot write it", export_out);
  end
  fprintf(fid, ["%% Motor models identified by veltrano-identify from %s.\n" ...
                "%% Speed in converter counts, duty in percent, time in seconds.\n" ...
                "pkg load control\n"], file);
  for pair = {{"step", step_model}, {"harmonic", harm_model}}
    if !isempty(pair{1}{2})
      m = pair{1}{2};
      [~, code] = veltrano_export(m, ["_" pair{1}{1}]);
      fprintf(fid, "%% %s report, order %d\n%s", pair{1}{1}, m.order, code);
    end
  end
  fprintf(fid, "G = G_%s;\nGd = Gd_%s;\n", source, source);
  fclose(fid);
  printf("wrote %s\n", export_out);
end

if !isempty(json_out)
  fid = fopen(json_out, "w");
  if fid < 0
    fail(2, "%s: cannot write it", json_out);
  end
  fprintf(fid, "%s\n", jsonencode(out));
  fclose(fid);
end

if !isempty(unfit)
  for u = unfit
    note("%s", u{1});
  end
  fflush(stdout);
  fflush(stderr);
  quit(2, "force");
end
