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

% --- Cleaning -------------------------------------------------------------

% A regulation trace line: duty on three digits, ", ", the sample on four,
% ended by CR LF. It can sit between any two pieces of a report, so it may
% be glued to the end of a number; its fixed shape still finds it.
function [text, n] = drop_trace_lines(text)
  traced = '[01]\d\d, [0-4]\d\d\d\r\r?\n?';
  n = numel(regexp(text, traced));
  text = regexprep(text, traced, '');
  % A capture that dropped the CRs leaves whole lines of that shape.
  bare = '(^|\n)[01]\d\d, [0-4]\d\d\d(?=\n|$)';
  n = n + numel(regexp(text, bare));
  text = regexprep(text, bare, '$1');
end

% Reads one vector body after its "[": numbers separated by commas up to
% "]". Returns the values, their text, whether the vector was closed, whether
% a trailing number was dropped because the log may have cut it, and the
% position just past what was consumed.
% The text from pos on, cut to a window: matching on the whole rest of a
% long log at every step would take quadratic time.
function w = ahead(text, pos)
  w = text(pos:min(numel(text), pos + 255));
end

function [vals, toks, closed, dropped, pos] = read_vector(text, pos)
  vals = [];
  toks = {};
  closed = false;
  dropped = false;
  number = '^\s*(-?(?:\d+(?:\.\d*)?|inf|nan))';
  while true
    [tok, e] = regexpi(ahead(text, pos), number, 'tokens', 'end', 'once');
    if isempty(tok)
      % Nothing more to read: an empty vector or a cut right after a comma.
      [e] = regexp(ahead(text, pos), '^\s*\]\s*;?', 'end', 'once');
      if !isempty(e)
        closed = true;
        pos = pos + e;
      end
      return;
    end
    after = pos + e;
    [e] = regexp(ahead(text, after), '^\s*,', 'end', 'once');
    if !isempty(e)
      vals(end + 1) = str2double(tok{1});
      toks{end + 1} = tok{1};
      pos = after + e;
      continue;
    end
    [e] = regexp(ahead(text, after), '^\s*\]\s*;?', 'end', 'once');
    if !isempty(e)
      vals(end + 1) = str2double(tok{1});
      toks{end + 1} = tok{1};
      closed = true;
      pos = after + e;
      return;
    end
    % A number followed by neither a comma nor the closing bracket: the log
    % stops or goes on with something else, and the number may be partial.
    dropped = true;
    pos = after;
    return;
  end
end

% Splits the log into comments, vector statements and everything else.
function log = scan_log(text)
  log.comments = {};
  log.vectors = struct("name", {}, "vals", {}, "toks", {}, "closed", {}, ...
                       "dropped", {}, "order", {});
  log.other = {};
  log.banner = 0;
  log.script = {};
  % Lines that cannot hold a report are set aside in one pass first: the
  % scan below goes statement by statement and is slow on long captures.
  lines = strsplit(text, "\n");
  blank = cellfun(@isempty, regexp(lines, '\S', 'once'));
  kept = !cellfun(@isempty, regexp(lines, '^\s*(%|(Vitesse|F|Gain|Phase)\s*=|[-\d.,\]])', 'once'));
  aside = strtrim(lines(!kept & !blank));
  banner = !cellfun(@isempty, regexp(aside, '^\*(\*\*\*\*|\s)', 'once'));
  log.banner = nnz(banner);
  log.other = aside(!banner);
  text = strjoin(lines(kept), "\n");
  pos = 1;
  n = numel(text);
  eols = [find(text == "\n"), n + 1];
  while pos <= n
    [e] = regexp(ahead(text, pos), '^\s+', 'end', 'once');
    if !isempty(e)
      pos = pos + e;
      continue;
    end
    [name, e] = regexp(ahead(text, pos), '^(Vitesse|F|Gain|Phase)\s*=\s*\[', ...
                       'tokens', 'end', 'once');
    if !isempty(name)
      [vals, toks, closed, dropped, pos] = read_vector(text, pos + e);
      v.name = name{1};
      v.vals = vals;
      v.toks = toks;
      v.closed = closed;
      v.dropped = dropped;
      v.order = numel(log.script) + 1;
      log.vectors(end + 1) = v;
      log.script{end + 1} = sprintf("%s = [%s];", name{1}, strjoin(toks, ", "));
      continue;
    end
    eol = eols(lookup(eols, pos - 1) + 1);
    line = text(pos:eol - 1);
    pos = eol + 1;
    line = regexprep(line, '\s+$', '');
    if line(1) == '%'
      log.comments{end + 1} = line;
      log.script{end + 1} = line;
    elseif !isempty(strfind(line, "*****")) || !isempty(regexp(line, '^\*\s', 'once'))
      log.banner = log.banner + 1;
    else
      log.other{end + 1} = line;
    end
  end
end

% Runs the cleaned script in a workspace of its own.
function vars = run_script(script__)
  eval(script__);
  vars = struct();
  for name__ = {"Vitesse", "F", "Gain", "Phase"}
    if exist(name__{1}, "var")
      vars.(name__{1}) = eval(name__{1});
    end
  end
end

function v = last_vector(log, name)
  v = [];
  for i = numel(log.vectors):-1:1
    if strcmp(log.vectors(i).name, name)
      v = log.vectors(i);
      return;
    end
  end
end

function report_vector(v, label, expected)
  if !v.closed
    if v.dropped
      note("%s cut short: %d of %d values; the last value read was dropped, it may be partial",
           label, numel(v.vals), expected);
    else
      note("%s cut short: %d of %d values", label, numel(v.vals), expected);
    end
  elseif numel(v.vals) != expected
    note("%s holds %d values, not %d", label, numel(v.vals), expected);
  end
end

% --- Step response --------------------------------------------------------

% First-order step from the step at 1 ms: y = y0 + A (1 - exp(-(t - 1)/tau)).
% For a given tau the model is linear in y0 and A, so tau alone is searched.
function fit = fit_step(t, y)
  fit = [];
  if numel(y) < 4 || max(y) - min(y) < 2
    return;
  end
  span = max(t) - 1;
  sse = @(lt) step_sse(exp(lt), t, y);
  grid = linspace(log(0.05), log(100 * span), 400);
  cost = arrayfun(sse, grid);
  [~, i] = min(cost);
  lo = grid(max(i - 1, 1));
  hi = grid(min(i + 1, numel(grid)));
  ltau = fminbnd(sse, lo, hi, optimset("TolX", 1e-10));
  [err, coef] = step_sse(exp(ltau), t, y);
  fit.tau = exp(ltau);
  fit.y0 = coef(1);
  fit.A = coef(2);
  fit.rms = sqrt(err / numel(y));
  fit.span = span;
  fit.at_limit = (i == 1 || i == numel(grid));
end

function [err, coef] = step_sse(tau, t, y)
  basis = [ones(numel(t), 1), 1 - exp(-(t(:) - 1) / tau)];
  coef = basis \ y(:);
  err = sum((basis * coef - y(:)) .^ 2);
end

function y = step_model(fit, t)
  y = fit.y0 + fit.A * (1 - exp(-(max(t, 1) - 1) / fit.tau));
end

% Octave prepares the data; gnuplot draws, headless, through its cairo PNG
% terminal (Octave's own renderers need a display or a GUI build).
function block = datablock(name, m)
  block = sprintf("$%s << EOD\n%s\nEOD\n", name, ...
                  strtrim(sprintf([repmat("%.9g ", 1, columns(m)) "\n"], m')));
end

function quoted = gp_text(s)
  quoted = ['"' strrep(strrep(s, '\', '\\'), '"', '\"') '"'];
end

function save_png(file, body)
  head = sprintf(["set terminal pngcairo size 960,640 font \"DejaVu Sans,11\"\n" ...
                  "set output %s\nset grid\nset key box opaque\nset lmargin 12\n" ...
                  "set offsets graph 0, 0, 0.04, 0.04\n"], gp_text(file));
  script = tempname();
  fid = fopen(script, "w");
  fprintf(fid, "%s%s", head, body);
  fclose(fid);
  [status, out] = system(sprintf("gnuplot %s 2>&1", script));
  delete(script);
  if status != 0
    fail(3, "gnuplot could not draw %s:\n%s", file, out);
  end
  printf("wrote %s\n", file);
end

function fit = do_step(v, y, r0, prefix, draw)
  y = y(:);
  k = (0:numel(y) - 1)';
  bad = !isfinite(y) | y < 0 | y > 4095;
  if any(bad)
    note("Vitesse: %d values outside the converter's range 0..4095, not used (first at sample %d)",
         nnz(bad), k(find(bad, 1)));
  end
  printf("step: %d of 200 samples, duty %d %% to 100 %%, step at 1 ms\n", numel(y), r0);
  % Samples from 1 ms on are taken under the step duty; sample 0 shows the
  % level before it.
  use = !bad & k >= 1;
  fit = fit_step(k(use), y(use));
  if isempty(fit)
    note("step: too few samples or no change in speed, no fit");
  else
    fit.K = fit.A / (100 - r0);
    printf("fit: K = %.3f counts/%% tau = %.3f ms y0 = %.1f y_inf = %.1f rms = %.2f counts\n",
           fit.K, fit.tau, fit.y0, fit.y0 + fit.A, fit.rms);
    if fit.at_limit
      note("step: tau is at the edge of the search range, the record does not show it");
    elseif fit.span < 3 * fit.tau
      note("step: the record ends %.0f ms after the step, under 3 tau: K and tau are extrapolated",
           fit.span);
    end
  end
  if !draw
    return;
  end
  caption = sprintf("Step response, duty %d %% to 100 %% at 1 ms", r0);
  if !v.closed || numel(y) != 200
    caption = sprintf("%s (cut short: %d of 200 samples)", caption, numel(y));
  end
  body = [datablock("data", [k(!bad), y(!bad)]), ...
          sprintf("set title %s\nset xlabel \"time (ms)\"\n", gp_text(caption)), ...
          "set ylabel \"speed (ADC counts)\"\nset key right bottom\n", ...
          sprintf("set xrange [0:%d]\n", max(199, max(k)))];
  plots = {"$data with points pt 7 ps 0.8 lc rgb \"#0072BD\" title \"Vitesse\""};
  if !isempty(fit)
    tt = linspace(0, max(k), 600)';
    body = [body, datablock("model", [tt, step_model(fit, tt)]), ...
            datablock("tau", [1 + fit.tau, step_model(fit, 1 + fit.tau)])];
    plots{end + 1} = sprintf(["$model with lines lw 2 lc rgb \"#D95319\" title " ...
                              "\"first order: K = %.2f counts/%%, tau = %.1f ms\""], fit.K, fit.tau);
    plots{end + 1} = ["$tau with points pt 4 ps 2 lw 2 lc rgb \"#D95319\" title " ...
                      "\"63 % at 1 ms + tau\""];
  end
  body = [body, "plot ", strjoin(plots, ", "), "\n"];
  save_png([prefix "-step.png"], body);
end

% --- Harmonic response ----------------------------------------------------

function ok = do_bode(log, vars, fit, prefix, draw)
  ok = false;
  vf = last_vector(log, "F");
  vg = last_vector(log, "Gain");
  vp = last_vector(log, "Phase");
  % Gain and phase belong to the frequency vector sent just before them.
  if !isempty(vf) && !isempty(vg) && vg.order < vf.order
    vg = [];
  end
  if !isempty(vg) && !isempty(vp) && vp.order < vg.order
    vp = [];
  end
  if isempty(vf) && isempty(vg) && isempty(vp)
    return;
  end
  if isempty(vf)
    % The instrument's frequency table is fixed.
    note("F missing: using the instrument's 15 frequencies");
    f = [0.20, 0.30, 0.44, 0.65, 0.97, 1.44, 2.13, 3.16, 4.69, 6.96, ...
         10.32, 15.32, 22.72, 33.70, 50.00];
  else
    report_vector(vf, "F", 15);
    f = vars.F;
  end
  g = [];
  p = [];
  if isempty(vg)
    note("Gain missing (report cut short)");
  else
    report_vector(vg, "Gain", 15);
    g = vars.Gain;
  end
  if isempty(vp)
    note("Phase missing (report cut short)");
  else
    report_vector(vp, "Phase", 15);
    p = vars.Phase;
  end
  ng = min(numel(g), numel(f));
  np = min(numel(p), numel(f));
  printf("bode: %d frequencies, %d gains, %d phases\n", numel(f), numel(g), numel(p));
  if ng == 0 && np == 0
    note("harmonic report holds no gain or phase to plot");
    return;
  end
  g = g(1:ng);
  p = p(1:np);
  for i = find(!isfinite(g))
    note("Gain at %.2f Hz is %s, not drawn", f(i), num2str(g(i)));
  end
  for i = find(!isfinite(p))
    note("Phase at %.2f Hz is %s, not drawn", f(i), num2str(p(i)));
  end
  ok = true;
  if !draw
    return;
  end
  fm = logspace(log10(min(f)), log10(max(f)), 200)';
  caption = "Harmonic response";
  if ng < 15 || np < 15
    caption = sprintf("%s (cut short: %d of 15 gains, %d of 15 phases)", caption, ng, np);
  end
  gi = isfinite(g);
  pi_ = isfinite(p);
  fg = f(1:ng);
  fp = f(1:np);
  body = [sprintf("set multiplot layout 2,1 title %s\n", gp_text(caption)), ...
          "set logscale x\n", ...
          sprintf("set xrange [%g:%g]\n", min(f) / 1.1, max(f) * 1.1), ...
          "set key left bottom\n"];
  if !isempty(fit)
    wt = 2 * pi * fm * fit.tau / 1000;
    body = [body, datablock("model", [fm, 20 * log10(fit.K ./ sqrt(1 + wt .^ 2)), ...
                                      -atan(wt) * 180 / pi])];
    model = sprintf(", $model using 1:%%d with lines lw 2 lc rgb \"#D95319\" title %s", ...
                    gp_text(sprintf("first order from the step: K = %.2f, tau = %.1f ms", ...
                                    fit.K, fit.tau)));
  else
    model = "";
  end
  % An empty panel still shows its axes, so a missing vector is visible.
  body = [body, "set ylabel \"gain (dB)\"\nset format x \"\"\n"];
  if any(gi)
    body = [body, datablock("gain", [fg(gi)(:), g(gi)(:)]), ...
            "plot $gain with linespoints pt 7 lc rgb \"#0072BD\" title \"Gain\"", ...
            sprintf(model, 2), "\n"];
  else
    body = [body, "set label 1 \"no gain in the log\" at graph 0.5, 0.5 center\n", ...
            "set yrange [0:1]\nset format y \"\"\nunset key\nplot 2 notitle\n", ...
            "unset label 1\nset yrange [*:*]\nset format y \"%g\"\nset key\n"];
  end
  body = [body, "set ylabel \"phase (degrees)\"\nset format x \"%g\"\n", ...
          "set xlabel \"frequency (Hz)\"\n"];
  if any(pi_)
    body = [body, datablock("phase", [fp(pi_)(:), p(pi_)(:)]), ...
            "plot $phase with linespoints pt 7 lc rgb \"#0072BD\" title \"Phase\"", ...
            sprintf(model, 3), "\n"];
  else
    body = [body, "set label 1 \"no phase in the log\" at graph 0.5, 0.5 center\n", ...
            "set yrange [0:1]\nset format y \"\"\nunset key\nplot 2 notitle\n"];
  end
  body = [body, "unset multiplot\n"];
  save_png([prefix "-bode.png"], body);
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
text = fread(fid, Inf, "uint8=>char")';
fclose(fid);
if isempty(text)
  fail(1, "%s: the log is empty", file);
end
if isempty(prefix)
  [d, base] = fileparts(file);
  prefix = fullfile(d, base);
end

[text, traces] = drop_trace_lines(text);
text = regexprep(text, '\r\n?', "\n");
log = scan_log(text);
script = strjoin(log.script, "\n");
if !isempty(script_out)
  out = fopen(script_out, "w");
  if out < 0
    fail(2, "%s: cannot write it", script_out);
  end
  fprintf(out, "%s\n", script);
  fclose(out);
end
if traces > 0
  printf("skipped %d regulation trace lines\n", traces);
end
if !isempty(log.other)
  note("skipped %d lines that belong to no report, the first: \"%s\"",
       numel(log.other), log.other{1});
end
try
  vars = run_script(script);
catch err
  fail(1, "the cleaned log does not run: %s", err.message);
end

fit = [];
plotted = false;
vs = last_vector(log, "Vitesse");
if !isempty(vs)
  if sum(strcmp({log.vectors.name}, "Vitesse")) > 1
    note("the log holds %d step reports; using the last",
         sum(strcmp({log.vectors.name}, "Vitesse")));
  end
  report_vector(vs, "Vitesse", 200);
  % The duty before the step, from the report's own heading.
  r0 = 40;
  for c = log.comments
    tok = regexp(c{1}, 'Reponse indicielle de r = (\d+)%', 'tokens', 'once');
    if !isempty(tok)
      r0 = str2double(tok{1});
    end
  end
  if r0 >= 100
    note("step: duty before the step is %d %%, no step to fit", r0);
    r0 = 40;
  end
  if isempty(vs.vals)
    note("Vitesse holds no sample");
  else
    fit = do_step(vs, vars.Vitesse, r0, prefix, draw);
    plotted = true;
  end
end
if do_bode(log, vars, fit, prefix, draw)
  plotted = true;
end
if !plotted
  fail(1, "%s: no step or harmonic report to plot", file);
end
