% L = veltrano_read_log(text)
%
% Reads a captured serial log of the instrument, as the bench writes it or
% as a terminal captured it from a real instrument. The log is an Octave
% script once the banner, the regulation trace lines and any cut statement
% are taken out; this function takes them out, runs what is left in a
% workspace of its own, and picks the reports it defined.
%
% L.script     the cleaned script (one statement a line)
% L.traces     regulation trace lines taken out; L.regulation: the runs they
%              form (struct array of duty, speed): lines with nothing but
%              white space between them make one run
% L.other      lines that belong to no report
% L.step       [] or the last step report: vals, vector, r0, closed
% L.harmonic   [] or the last harmonic report: f, g, p (gains and phases
%              up to the shortest of what arrived), complete
% L.notes      what a reader should be told (missing, cut, bad values)
% L.error      "" or why the cleaned script does not run
function L = veltrano_read_log(text)
  [text, traces, regulation] = drop_trace_lines(text);
  text = regexprep(text, '\r\n?', "\n");
  log = scan_log(text);
  L.script = strjoin(log.script, "\n");
  L.traces = traces;
  L.regulation = regulation;
  L.other = log.other;
  L.comments = log.comments;
  L.vectors = log.vectors;
  L.step = [];
  L.harmonic = [];
  L.notes = {};
  L.error = "";
  if !isempty(log.other)
    L.notes{end + 1} = sprintf("skipped %d lines that belong to no report, the first: \"%s\"",
                               numel(log.other), log.other{1});
  end
  try
    vars = run_script(L.script);
  catch err
    L.error = sprintf("the cleaned log does not run: %s", err.message);
    return;
  end
  [L.step, L.notes] = pick_step(log, vars, L.notes);
  [L.harmonic, L.notes] = pick_harmonic(log, vars, L.notes);
end

% A regulation trace line: duty on three digits, ", ", the sample on four,
% ended by CR LF. It can sit between any two pieces of a report, so it may
% be glued to the end of a number; its fixed shape still finds it.
function [text, n, runs] = drop_trace_lines(text)
  traced = '([01]\d\d), ([0-4]\d\d\d)\r\r?\n?';
  [tok, s, e] = regexp(text, traced, 'tokens', 'start', 'end');
  % A capture that dropped the CRs leaves whole lines of that shape.
  bare = '(?<=^|\n)([01]\d\d), ([0-4]\d\d\d)(?=\n|$)';
  [tok2, s2, e2] = regexp(text, bare, 'tokens', 'start', 'end');
  tok = [tok, tok2];
  s = [s, s2];
  e = [e, e2];
  [s, order] = sort(s);
  e = e(order);
  tok = tok(order);
  n = numel(s);
  runs = struct("duty", {}, "speed", {});
  if n > 0
    vals = str2double(vertcat(tok{:}));
    % Lines with nothing but white space between them belong to one run.
    gap = false(1, n);
    for i = 2:n
      between = text(e(i - 1) + 1:s(i) - 1);
      gap(i) = any(!isspace(between));
    end
    first = find([true, gap(2:end)]);
    last = [first(2:end) - 1, n];
    for i = 1:numel(first)
      runs(end + 1).duty = vals(first(i):last(i), 1);
      runs(end).speed = vals(first(i):last(i), 2);
    end
    keep = true(1, numel(text));
    for i = 1:n
      keep(s(i):e(i)) = false;
    end
    text = text(keep);
  end
end

% The text from pos on, cut to a window: matching on the whole rest of a
% long log at every step would take quadratic time.
function w = ahead(text, pos)
  w = text(pos:min(numel(text), pos + 255));
end

% Reads one vector body after its "[": numbers separated by commas up to
% "]". Returns the values, their text, whether the vector was closed, whether
% a trailing number was dropped because the log may have cut it, and the
% position just past what was consumed.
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

function notes = vector_notes(notes, v, label, expected)
  if !v.closed
    if v.dropped
      notes{end + 1} = sprintf("%s cut short: %d of %d values; the last value read was dropped, it may be partial",
                               label, numel(v.vals), expected);
    else
      notes{end + 1} = sprintf("%s cut short: %d of %d values", label, numel(v.vals), expected);
    end
  elseif numel(v.vals) != expected
    notes{end + 1} = sprintf("%s holds %d values, not %d", label, numel(v.vals), expected);
  end
end

function [step, notes] = pick_step(log, vars, notes)
  step = [];
  vs = last_vector(log, "Vitesse");
  if isempty(vs)
    return;
  end
  count = sum(strcmp({log.vectors.name}, "Vitesse"));
  if count > 1
    notes{end + 1} = sprintf("the log holds %d step reports; using the last", count);
  end
  notes = vector_notes(notes, vs, "Vitesse", 200);
  % The duty before the step, from the report's own heading.
  r0 = 40;
  for c = log.comments
    tok = regexp(c{1}, 'Reponse indicielle de r = (\d+)%', 'tokens', 'once');
    if !isempty(tok)
      r0 = str2double(tok{1});
    end
  end
  if r0 >= 100
    notes{end + 1} = sprintf("step: duty before the step is %d %%, no step to fit", r0);
    r0 = 40;
  end
  if isempty(vs.vals)
    notes{end + 1} = "Vitesse holds no sample";
    return;
  end
  step.vector = vs;
  step.vals = vars.Vitesse(:);
  step.r0 = r0;
  step.closed = vs.closed && numel(vs.vals) == 200;
end

function [h, notes] = pick_harmonic(log, vars, notes)
  h = [];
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
    notes{end + 1} = "F missing: using the instrument's 15 frequencies";
    f = [0.20, 0.30, 0.44, 0.65, 0.97, 1.44, 2.13, 3.16, 4.69, 6.96, ...
         10.32, 15.32, 22.72, 33.70, 50.00];
  else
    notes = vector_notes(notes, vf, "F", 15);
    f = vars.F;
  end
  g = [];
  p = [];
  if isempty(vg)
    notes{end + 1} = "Gain missing (report cut short)";
  else
    notes = vector_notes(notes, vg, "Gain", 15);
    g = vars.Gain;
  end
  if isempty(vp)
    notes{end + 1} = "Phase missing (report cut short)";
  else
    notes = vector_notes(notes, vp, "Phase", 15);
    p = vars.Phase;
  end
  ng = min(numel(g), numel(f));
  np = min(numel(p), numel(f));
  h.f = f(:);
  h.g = g(1:ng)(:);
  h.p = p(1:np)(:);
  h.nf = numel(f);
  h.complete = ng == 15 && np == 15 && numel(f) == 15;
end
