1; % script file: the functions below, then the main program at the end

% Draws the step response and the Bode plot from a captured serial log of
% the instrument. The log is an Octave script once the banner, the
% regulation trace lines and any cut statement are taken out; this program
% cleans it, runs the cleaned script and plots what it defined.
% Run through tools/veltrano-plot, which checks the tools it needs.

function usage(fid)
  fprintf(fid, [ ...
    "usage: veltrano-plot [-o PREFIX] [--script FILE.m] [--no-png] LOG\n" ...
    "  Writes PREFIX-step.png (step response with its first-order fit) and\n" ...
    "  PREFIX-bode.png (gain and phase against frequency) from the reports\n" ...
    "  found in LOG. PREFIX defaults to LOG without its extension.\n" ...
    "  --script FILE.m  also write the cleaned script that was run\n" ...
    "  --no-png         print the figures only, draw nothing\n"]);
end

function note(fmt, varargin)
  fprintf(stderr, ["veltrano-plot: " fmt "\n"], varargin{:});
end

function fail(code, fmt, varargin)
  note(fmt, varargin{:});
  fflush(stderr);
  quit(code, "force");
end

% --- Step response --------------------------------------------------------

function save_png(file, body)
  [ok, out] = veltrano_png(file, body);
  if !ok
    fail(3, "gnuplot could not draw %s:\n%s", file, out);
  end
  printf("wrote %s\n", file);
end

% Panels of one picture by screen position: top and bottom of each, from
% the top; the small ones below a panel show its residuals.
function s = panel(top, bottom)
  s = sprintf("set tmargin at screen %g\nset bmargin at screen %g\n", top, bottom);
end

function fit = do_step(step, prefix, draw)
  y = step.vals(:);
  r0 = step.r0;
  k = (0:numel(y) - 1)';
  odd = !isfinite(y);
  bad = odd | y < 0 | y > 4095;
  if any(odd)
    note("Vitesse: %d values that are not finite numbers (NaN, Inf), not used (first at sample %d)",
         nnz(odd), k(find(odd, 1)));
  end
  if any(bad & !odd)
    note("Vitesse: %d values outside the converter's range 0..4095, not used (first at sample %d)",
         nnz(bad & !odd), k(find(bad & !odd, 1)));
  end
  printf("step: %d of 200 samples, duty %d %% to 100 %%, step at 1 ms\n", numel(y), r0);
  use = !bad;
  fits = veltrano_fit_step(k(use), y(use), r0);
  fit = [];
  if isempty(fits)
    note("step: too few samples or no change in speed, no fit");
  else
    [fit, why] = veltrano_choose(fits);
    if !(isfinite(fit.rms) && isfinite(fit.ci.K) && isfinite(fit.ci.tau) && isfinite(fit.ci.delay))
      note("step: the fit's residual or intervals are not finite, no fit drawn");
      fit = [];
    end
  end
  if !isempty(fit)
    printf("fit: K = %.3f counts/%% tau = %.3f ms y0 = %.1f y_inf = %.1f rms = %.2f counts delay = %.3f ms order %d",
           fit.K, fit.tau, fit.y0, fit.y0 + fit.K * (100 - r0), fit.rms, fit.delay, fit.order);
    if fit.order == 2
      printf(" tau2 = %.3f ms", fit.tau2);
    end
    printf(" (%s)\n", why);
    before = veltrano_unsettled(fit, r0);
    if !before.settled
      note("%s", before.text);
    end
    span = max(k) - 1;
    if span < 3 * fit.tau
      note("step: the record ends %.0f ms after the step, under 3 tau: K and tau are extrapolated",
           span);
    end
  end
  if !draw
    return;
  end
  caption = sprintf("Step response, duty %d %% to 100 %% at 1 ms", r0);
  if !step.closed
    caption = sprintf("%s (cut short: %d of 200 samples)", caption, numel(y));
  end
  xr = sprintf("set xrange [0:%d]\n", max(199, max(k)));
  body = [veltrano_datablock("data", [k(use), y(use)]), ...
          sprintf("set multiplot title %s\n", veltrano_gp_text(caption)), ...
          "set lmargin at screen 0.11\nset rmargin at screen 0.97\n", panel(0.91, 0.36), ...
          "set ylabel \"speed (ADC counts)\"\nset key right bottom\nset format x \"\"\n", xr];
  plots = {"$data with points pt 7 ps 0.8 lc rgb \"#0072BD\" title \"Vitesse\""};
  if !isempty(fit)
    tt = linspace(0, max(k), 800)';
    if fit.order == 2
      label = sprintf("order 2: K = %.2f counts/%%, tau = %.1f ms, tau2 = %.2f ms, delay = %.2f ms", ...
                      fit.K, fit.tau, fit.tau2, fit.delay);
    else
      label = sprintf("order 1: K = %.2f counts/%%, tau = %.1f ms, delay = %.2f ms", ...
                      fit.K, fit.tau, fit.delay);
    end
    body = [body, veltrano_datablock("model", [tt, veltrano_step_samples(fit, tt, r0)]), ...
            veltrano_datablock("res", [k(use), fit.r])];
    plots{end + 1} = sprintf("$model with lines lw 2 lc rgb \"#D95319\" title %s", veltrano_gp_text(label));
  end
  body = [body, "plot ", strjoin(plots, ", "), "\n", panel(0.33, 0.1), ...
          "set format x \"%g\"\nset xlabel \"time (ms)\"\nset ylabel \"residual (counts)\"\nunset key\n"];
  if !isempty(fit)
    body = [body, "plot $res with impulses lc rgb \"#D95319\" notitle, 0 lc rgb \"black\" notitle\n"];
  else
    body = [body, "set label 1 \"no fit\" at graph 0.5, 0.5 center\nplot 0 notitle\n"];
  end
  body = [body, "unset multiplot\n"];
  save_png([prefix "-step.png"], body);
end

% "fit to X: order 2, K = ..., tau = ..., tau2 = ..., delay = ..., sampled"
function s = model_label(what, m)
  s = sprintf("fit to %s: order %d, K = %.2f, tau = %.1f ms", what, m.order, m.K, m.tau);
  if m.order == 2
    s = [s, sprintf(", tau2 = %.2f ms", m.tau2)];
  end
  s = [s, sprintf(", delay = %.2f ms, as sampled", m.delay)];
end

% --- Harmonic response ----------------------------------------------------

function ok = do_bode(h, step_fit, prefix, draw)
  ok = false;
  f = h.f;
  g = h.g;
  p = h.p;
  ng = numel(g);
  np = numel(p);
  printf("bode: %d frequencies, %d gains, %d phases\n", numel(f), ng, np);
  if ng == 0 && np == 0
    note("harmonic report holds no gain or phase to plot");
    return;
  end
  for i = find(!isfinite(f) | f <= 0)'
    note("F holds %s at point %d: its gain and phase are not drawn", num2str(f(i)), i);
  end
  for i = find(!isfinite(g))'
    note("Gain at %.2f Hz is %s, not drawn", f(i), num2str(g(i)));
  end
  for i = find(!isfinite(p))'
    note("Phase at %.2f Hz is %s, not drawn", f(i), num2str(p(i)));
  end
  ok = true;
  fine = isfinite(f) & f > 0;
  % The model fitted to the points, through the instrument's sampling.
  n = min([numel(f), ng, np]);
  fit = [];
  if n >= 5
    % The detection is replayed on the instrument's own table only.
    [fe, known] = veltrano_frequencies(f(1:n));
    replay = known && n == 15;
    fits = veltrano_fit_harmonic(fe, g(1:n), p(1:n), replay, fine(1:n));
    if !isempty(fits)
      fit = veltrano_choose(fits);
    end
    if !isempty(fit) && !(isfinite(fit.rms_db) && isfinite(fit.rms_deg) && isfinite(fit.ci.K) ...
                          && isfinite(fit.ci.tau) && isfinite(fit.ci.delay))
      note("harmonic: the fit's residual or intervals are not finite, no fit drawn");
      fit = [];
    end
    if !isempty(fit)
      printf("harmonic fit: K = %.3f counts/%% tau = %.3f ms delay = %.3f ms order %d rms = %.3f dB %.3f deg\n",
             fit.K, fit.tau, fit.delay, fit.order, fit.rms_db, fit.rms_deg);
    end
  end
  if !draw
    return;
  end
  fm = logspace(log10(min(f(fine))), log10(max(f(fine))), 300)';
  caption = "Harmonic response";
  if ng < 15 || np < 15
    caption = sprintf("%s (cut short: %d of 15 gains, %d of 15 phases)", caption, ng, np);
  end
  gi = isfinite(g) & fine(1:ng);
  pi_ = isfinite(p) & fine(1:np);
  fg = f(1:ng);
  fp = f(1:np);
  body = [sprintf("set multiplot title %s\n", veltrano_gp_text(caption)), ...
          "set logscale x\n", ...
          sprintf("set xrange [%g:%g]\n", min(f(fine)) / 1.1, max(f(fine)) * 1.1), ...
          "set key left bottom Left reverse font \",9\" spacing 0.9 width -6\n", ...
          "set lmargin at screen 0.11\nset rmargin at screen 0.97\n"];
  models = {};
  curves = [fm];
  for m = {fit, step_fit}
    if !isempty(m{1})
      H = veltrano_freq(m{1}, fm);
      curves = [curves, 20 * log10(abs(H)), unwrap(angle(H)) * 180 / pi];
    end
  end
  if columns(curves) > 1
    body = [body, veltrano_datablock("model", curves)];
  end
  c = 2;
  if !isempty(fit)
    models{end + 1} = {c, "#D95319", 1, model_label("these points", fit)};
    c = c + 2;
  end
  if !isempty(step_fit)
    models{end + 1} = {c, "#77AC30", 2, model_label("the step", step_fit)};
  end
  curve = @(off) strjoin(cellfun(@(m) sprintf(", $model using 1:%d with lines lw 2 dt %d lc rgb \"%s\" title %s", ...
                                                m{1} + off, m{3}, m{2}, veltrano_gp_text(m{4})), ...
                                 models, "UniformOutput", false), "");
  % An empty panel still shows its axes, so a missing vector is visible.
  body = [body, panel(0.92, 0.62), "set ylabel \"gain (dB)\"\nset format x \"\"\n"];
  if any(gi)
    body = [body, veltrano_datablock("gain", [fg(gi)(:), g(gi)(:)]), ...
            "plot $gain with points pt 7 lc rgb \"#0072BD\" title \"Gain\"", curve(0), "\n"];
  else
    body = [body, "set label 1 \"no gain in the log\" at graph 0.5, 0.5 center\n", ...
            "set yrange [0:1]\nset format y \"\"\nunset key\nplot 2 notitle\n", ...
            "unset label 1\nset yrange [*:*]\nset format y \"%g\"\nset key\n"];
  end
  body = [body, residual_panel(fit, "r_db", "dB", 0.6, 0.52, false)];
  body = [body, panel(0.48, 0.18), "set ylabel \"phase (degrees)\"\nunset key\n"];
  if any(pi_)
    body = [body, veltrano_datablock("phase", [fp(pi_)(:), p(pi_)(:)]), ...
            "plot $phase with points pt 7 lc rgb \"#0072BD\" title \"Phase\"", curve(1), "\n"];
  else
    body = [body, "set label 1 \"no phase in the log\" at graph 0.5, 0.5 center\n", ...
            "set yrange [0:1]\nset format y \"\"\nunset key\nplot 2 notitle\n", ...
            "unset label 1\nset yrange [*:*]\nset format y \"%g\"\nset key\n"];
  end
  body = [body, residual_panel(fit, "r_deg", "deg", 0.16, 0.08, true), "unset multiplot\n"];
  save_png([prefix "-bode.png"], body);
end

% The fit's residuals (model - point) against frequency in a small panel,
% on a symmetric scale with three tics.
function s = residual_panel(fit, field, unit, top, bottom, last)
  s = [panel(top, bottom), sprintf("set ylabel \"res. (%s)\" font \",9\"\nunset key\n", unit)];
  if last
    s = [s, "set format x \"%g\"\nset xlabel \"frequency (Hz)\"\n"];
  end
  if isempty(fit)
    s = [s, "set yrange [-1:1]\nset ytics (\"\" -1, \"\" 0, \"\" 1)\n", ...
         "set label 1 \"no fit\" at graph 0.5, 0.5 center\nplot 2 notitle\nunset label 1\n"];
  else
    r = fit.(field);
    R = nice(max(abs(r)));
    s = [s, sprintf("set yrange [%g:%g]\nset ytics (\"%g\" %g, \"0\" 0, \"%g\" %g) font \",8\"\n", ...
                    -R, R, -R, -R, R, R), ...
         veltrano_datablock(["r" field], [fit.f, r]), ...
         sprintf("plot $r%s with impulses lw 3 lc rgb \"#D95319\", 0 lc rgb \"black\"\n", field)];
  end
  s = [s, "set yrange [*:*]\nset ytics auto font \",11\"\nset ylabel font \",11\"\nset key\n", ...
       "set format x \"\"\nunset xlabel\n"];
end

% The smallest of 1, 2, 5 times a power of ten at or above x.
function R = nice(x)
  x = max(x, 1e-3);
  e = 10 ^ floor(log10(x));
  for m = [1, 2, 5, 10]
    if m * e >= x
      R = m * e;
      return;
    end
  end
end

% --- Main -----------------------------------------------------------------

args = argv();
prefix = "";
script_out = "";
draw = true;
file = "";
i = 1;
while i <= numel(args)
  a = args{i};
  switch a
    case {"-h", "--help"}
      usage(stdout);
      quit(0, "force");
    case "-o"
      if i == numel(args)
        fail(2, "-o needs a prefix");
      end
      prefix = args{++i};
    case "--script"
      if i == numel(args)
        fail(2, "--script needs a file name");
      end
      script_out = args{++i};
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
if L.bytes == 0
  fail(1, "%s: the log is empty", file);
end
if isempty(prefix)
  [d, base] = fileparts(file);
  prefix = fullfile(d, base);
end

if !isempty(script_out)
  out = fopen(script_out, "w");
  if out < 0
    fail(2, "%s: cannot write it", script_out);
  end
  fprintf(out, "%s\n", L.script);
  fclose(out);
end
if L.traces > 0
  printf("skipped %d regulation trace lines\n", L.traces);
end
for n = L.notes
  note("%s", n{1});
end
if !isempty(L.error)
  fail(1, "%s", L.error);
end

fit = [];
plotted = false;
if !isempty(L.step)
  fit = do_step(L.step, prefix, draw);
  plotted = true;
end
if !isempty(L.harmonic) && do_bode(L.harmonic, fit, prefix, draw)
  plotted = true;
end
if !plotted
  fail(1, "%s: no step or harmonic report to plot", file);
end
