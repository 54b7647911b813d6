% L = veltrano_read_log(source)
%
% Reads a captured serial log of the instrument, as the bench writes it or
% as a terminal captured it from a real instrument. The log is an Octave
% script once the banner, the regulation trace lines and any cut statement
% are taken out; this function takes them out, runs what is left in a
% workspace of its own, and picks the reports it defined.
%
% source: the log's text, or a file opened for reading, which is read in
% pieces so that a long capture (hours of regulation) takes time and memory
% in proportion to its size. The log is read as bytes: a byte outside ASCII
% (a Latin-1 comment, line noise) reads as "?".
%
% L.bytes      the log's size
% L.script     the cleaned script (one statement a line)
% L.traces     regulation trace lines taken out; L.regulation: the runs they
%              form (struct array of duty, speed, int16 columns): lines with
%              nothing but white space between them make one run
% L.other      the first lines that belong to no report (L.other_count: all)
% L.step       [] or the last step report: vals, vector, r0, closed
% L.harmonic   [] or the last harmonic report: f, g, p (gains and phases
%              up to the shortest of what arrived), complete
% L.notes      what a reader should be told (missing, cut, bad values)
% L.error      "" or why the cleaned script does not run
function L = veltrano_read_log(source)
  acc = struct("bytes", 0, "duty", {{}}, "speed", {{}}, "gap", {{}}, "dirty", false, ...
               "kept", {{}}, "other", {{}}, "other_count", 0, "banner", 0, "outside_ascii", 0);
  if ischar(source)
    acc = take_piece(acc, source(:)');
  else
    acc = read_pieces(acc, source);
  end
  text = [acc.kept{:}];
  acc.kept = {};
  log = scan_log(text);
  L.bytes = acc.bytes;
  L.script = strjoin(log.script, "\n");
  [L.traces, L.regulation] = trace_runs(acc);
  acc = rmfield(acc, {"duty", "speed", "gap"});
  L.other_count = acc.other_count + numel(log.other);
  L.other = [acc.other, log.other](1:min(end, 10));
  L.comments = log.comments;
  L.vectors = log.vectors;
  L.step = [];
  L.harmonic = [];
  L.notes = {};
  L.error = "";
  if acc.outside_ascii > 0
    L.notes{end + 1} = sprintf("%d bytes outside ASCII read as \"?\"", acc.outside_ascii);
  end
  if L.other_count > 0
    L.notes{end + 1} = sprintf("skipped %d lines that belong to no report, the first: \"%s\"",
                               L.other_count, L.other{1});
  end
  try
    % Each statement defines one vector: the last of each name is what the
    % whole script would leave defined.
    last = {};
    for name = {"Vitesse", "F", "Gain", "Phase"}
      v = last_vector(log, name{1});
      if !isempty(v)
        last{end + 1} = log.script{v.order};
      end
    end
    vars = run_script(strjoin(last, "\n"));
  catch err
    L.error = sprintf("the cleaned log does not run: %s", err.message);
    return;
  end
  [L.step, L.notes] = pick_step(log, vars, L.notes);
  [L.harmonic, L.notes] = pick_harmonic(log, vars, L.notes);
end

% Reads the file in pieces cut after a line end, so that no trace line and
% no line is split between two pieces.
function acc = read_pieces(acc, fid)
  chunk = 2 ^ 20;
  carry = "";
  while true
    [buf, n] = fread(fid, chunk, "uint8=>char");
    text = [carry, buf'];
    carry = "";
    if n < chunk
      acc = take_piece(acc, text);
      return;
    end
    cut = find(text == "\n", 1, "last");
    if isempty(cut)
      % Lines ended by CR alone: after a CR that no CR or LF follows.
      cut = find(text(1:end - 1) == "\r" & text(2:end) != "\r" & text(2:end) != "\n", 1, "last");
    end
    if isempty(cut) && numel(text) < 16 * chunk
      carry = text;
      continue;
    elseif isempty(cut)
      cut = numel(text);
    end
    acc = take_piece(acc, text(1:cut));
    carry = text(cut + 1:end);
  end
end

% One piece of the log: its trace lines taken out and kept as numbers, its
% lines that cannot hold a report set aside, the rest kept for the scan.
function acc = take_piece(acc, text)
  acc.bytes += numel(text);
  high = text > 127;
  if any(high)
    acc.outside_ascii += nnz(high);
    text(high) = "?";
  end
  clear high;
  [acc, text] = drop_trace_lines(acc, text);
  text = regexprep(text, '\r\n?', "\n");
  acc = set_lines_aside(acc, text);
end

% A regulation trace line: duty on three digits, ", ", the sample on four,
% ended by CR LF. It can sit between any two pieces of a report, so it may
% be glued to the end of a number; its fixed shape still finds it: each
% comma is tried as the one of a trace line (two never overlap).
function [acc, text] = drop_trace_lines(acc, text)
  n = numel(text);
  t = [text, char(zeros(1, 4))];
  c = find(text == ",");
  c = c(c > 3 & c + 6 <= n);
  is = @(off, set) any(t(c + off) == set(:), 1);
  digit = @(off) t(c + off) >= "0" & t(c + off) <= "9";
  c = c(is(-3, "01") & digit(-2) & digit(-1) & t(c + 1) == " " & is(2, "01234") & digit(3) & digit(4) & digit(5));
  % Ended by CR (then maybe CR, then maybe LF); or, in a capture that
  % dropped the CRs, a whole line of that shape.
  cr = t(c + 6) == "\r";
  bare = !cr & (t(c + 6) == "\n" | c + 6 > n) & (c == 4 | t(max(c - 4, 1)) == "\n");
  c = c(cr | bare);
  cr = cr(cr | bare);
  s = c - 3;
  e = c + 5;
  e(cr) += 1;
  second = cr & t(e + 1) == "\r";
  e(second) += 1;
  lf = cr & t(e + 1) == "\n";
  e(lf) += 1;
  clear t;
  if isempty(s)
    acc.dirty = acc.dirty || any(!isspace(text));
    return;
  end
  digits = @(first, k) double(text(s + first + (0:k - 1)')) - 48;
  acc.duty{end + 1} = int16([100, 10, 1] * digits(0, 3))';
  acc.speed{end + 1} = int16([1000, 100, 10, 1] * digits(5, 4))';
  % Lines with nothing but white space between them belong to one run.
  seen = cumsum(int32(!isspace(text)));
  before = 0;
  if s(1) > 1
    before = seen(s(1) - 1);
  end
  acc.gap{end + 1} = [acc.dirty || before > 0, seen(s(2:end) - 1) > seen(e(1:end - 1))]';
  acc.dirty = seen(end) > seen(e(end));
  clear seen;
  % +1 at each start, -1 past each end.
  inside = zeros(1, n + 1, "int8");
  inside(s) = 1;
  inside(e + 1) -= 1;
  text = text(!cumsum(inside)(1:end - 1));
end

function [n, runs] = trace_runs(acc)
  runs = struct("duty", {}, "speed", {});
  duty = vertcat(acc.duty{:});
  n = numel(duty);
  if n == 0
    return;
  end
  speed = vertcat(acc.speed{:});
  first = find(vertcat(acc.gap{:}));
  first(1) = 1;
  last = [first(2:end) - 1; n];
  for i = 1:numel(first)
    runs(end + 1).duty = duty(first(i):last(i));
    runs(end).speed = speed(first(i):last(i));
  end
end

% Lines that cannot hold a report are set aside (counted, the first kept
% for the note), the banner's counted; the rest is kept for the scan,
% which goes statement by statement and would be slow on long captures.
function acc = set_lines_aside(acc, text)
  if isempty(text)
    return;
  end
  starts = [1, find(text == "\n") + 1];
  starts = starts(starts <= numel(text));
  ends = [starts(2:end) - 1, numel(text)];
  at = @(pattern) line_mask(starts, regexp(text, pattern, 'start', 'lineanchors'));
  kept = at('^[^\S\n]*(?:%|(?:Vitesse|F|Gain|Phase)[^\S\n]*=|[-\d.,\]])');
  aside = !kept & at('^[^\S\n]*\S');
  banner = aside & at('^[^\S\n]*\*(?:\*\*\*\*|[^\S\n])');
  other = find(aside & !banner);
  acc.banner += nnz(banner);
  acc.other_count += numel(other);
  for i = other(1:min(end, 10 - numel(acc.other)))
    line = strtrim(text(starts(i):ends(i)));
    % Shown in a note: no control byte reaches the terminal.
    line(line < 32 & line != "\t") = "?";
    acc.other{end + 1} = line;
  end
  if all(kept)
    acc.kept{end + 1} = text;
  elseif any(kept)
    inside = zeros(1, numel(text) + 1, "int8");
    inside(starts(kept)) = 1;
    inside(ends(kept) + 1) -= 1;
    acc.kept{end + 1} = text(logical(cumsum(inside)(1:end - 1)));
  end
end

function mask = line_mask(starts, at)
  mask = false(size(starts));
  mask(lookup(starts, at)) = true;
end

% The text from pos on, cut to a window: matching on the whole rest of a
% long log at every step would take quadratic time.
function w = ahead(text, pos, n = 256)
  w = text(pos:min(numel(text), pos + n - 1));
end

% A number as a report or a hand-edited log writes it.
function p = number_pattern()
  p = '[-+]?(?:(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][-+]?\d+)?|[iI][nN][fF]|[nN][aA][nN])';
end

% Reads one vector body after its "[": numbers separated by commas up to
% "]". Returns the values, their text, whether the vector was closed, whether
% a trailing number was dropped because the log may have cut it, and the
% position just past what was consumed.
function [vals, toks, closed, dropped, pos] = read_vector(text, pos)
  num = number_pattern();
  toks = {};
  closed = false;
  dropped = false;
  window = 65536;
  % The numbers followed by a comma, a window at a time.
  while true
    w = ahead(text, pos, window);
    [e] = regexp(w, ['^(?:\s*' num '\s*,)*'], 'end', 'once');
    if isempty(e)
      e = 0;
    end
    toks = [toks, regexp(w(1:e), num, 'match')];
    pos = pos + e;
    if e < numel(w) || numel(w) < window
      break;
    end
  end
  [tok, e] = regexp(ahead(text, pos), ['^\s*(' num ')\s*\]\s*;?'], 'tokens', 'end', 'once');
  if !isempty(tok)
    toks{end + 1} = tok{1};
    closed = true;
    pos = pos + e;
  else
    [e] = regexp(ahead(text, pos), '^\s*\]\s*;?', 'end', 'once');
    if !isempty(e)
      % Empty, or closed right after a comma.
      closed = true;
      pos = pos + e;
    else
      % A number followed by neither a comma nor the closing bracket: the
      % log stops or goes on with something else, and it may be partial.
      [e] = regexp(ahead(text, pos), ['^\s*' num], 'end', 'once');
      if !isempty(e)
        dropped = true;
        pos = pos + e;
      end
    end
  end
  vals = str2double(toks);
  if isempty(toks)
    vals = [];
  end
end

% Splits the (kept) log into comments, vector statements and everything
% else.
function log = scan_log(text)
  log.banner = 0;
  pos = 1;
  n = numel(text);
  eols = [find(text == "\n"), n + 1];
  % Filled in place: growing them one element at a time would take time
  % quadratic in the number of reports.
  vectors = cell(1, nnz(text == "["));
  script = cell(1, numel(vectors) + numel(eols));
  comments = cell(1, numel(eols));
  other = cell(1, numel(eols));
  nv = ns = nc = no = 0;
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
      v.closed = closed;
      v.dropped = dropped;
      v.order = ns + 1;
      vectors{++nv} = v;
      script{++ns} = sprintf("%s = [%s];", name{1}, strjoin(toks, ", "));
      continue;
    end
    eol = eols(lookup(eols, pos - 1) + 1);
    line = text(pos:eol - 1);
    pos = eol + 1;
    line = regexprep(line, '\s+$', '');
    if line(1) == '%'
      comments{++nc} = line;
      script{++ns} = line;
    elseif !isempty(strfind(line, "*****")) || !isempty(regexp(line, '^\*\s', 'once'))
      log.banner = log.banner + 1;
    else
      other{++no} = line;
    end
  end
  log.vectors = struct("name", {}, "vals", {}, "closed", {}, "dropped", {}, "order", {});
  if nv > 0
    log.vectors = [vectors{1:nv}];
  end
  log.script = script(1:ns);
  log.comments = comments(1:nc);
  log.other = other(1:no);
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
