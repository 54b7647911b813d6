% [speed, duty] = veltrano_regulate(m, q0, q1, n, opts)
%
% n samples of the instrument's speed regulation on the model m (from rest),
% with the firmware's discrete PI law as it runs in the sample handler:
%   err = 1500 - meas;  commande += q1 * e1 + q0 * err   (single precision)
%   duty = 100 if !(commande < 100), 0 if !(commande > -1), else the
%   truncation of commande, at least 0; commande itself is not limited.
% meas is the sample rounded to a converter count (0..4095), taken at the
% tick; the duty acts from that tick on (the model's delay after it; a
% negative delay counts as none). m.offset (counts, default 0) is added to
% the model's output, as a step fit's y0 - K r0 says.
% opts.start: the speed at the first sample (counts, default 0: at rest),
% the motor coasting with no duty before; the slow mode holds it.
% opts.meas: measured samples to run the law on instead of the model's
% (the duties it returns are then the firmware's answer to them).
% opts.linear: no rounding, no limits, no truncation, double precision, and
% the set point 1: the loop's linear response.
function [speed, duty] = veltrano_regulate(m, q0, q1, n, opts)
  if nargin < 5
    opts = struct();
  end
  linear = isfield(opts, "linear") && opts.linear;
  m.delay = max(m.delay, 0);
  M = veltrano_modes(m);
  offset = 0;
  if isfield(m, "offset") && !linear
    offset = m.offset;
  end
  na = numel(M.a);
  x = zeros(na, 1);
  if isfield(opts, "start") && opts.start != 0
    [~, slow] = max(M.a);
    x(slow) = (opts.start - offset) / M.K / M.a(slow);
  end
  w0 = M.c .* (1 - M.b);
  w1 = M.c .* (M.b - M.a);
  hist = zeros(M.m0 + 2, 1); % hist(j): the duty j - 1 ticks before this one
  speed = zeros(n, 1);
  duty = zeros(n, 1);
  if linear
    r = 1;
    err = 0;
    commande = 0;
    q0 = double(q0);
    q1 = double(q1);
  else
    r = 1500;
    err = int32(0);
    commande = single(0);
    q0 = single(q0);
    q1 = single(q1);
  end
  for k = 1:n
    % The state at this tick, from the duties of the ticks before.
    hist = [0; hist(1:end - 1)];
    x = M.a .* x + w0 * hist(M.m0 + 1) + w1 * hist(M.m0 + 2);
    y = offset + M.K * sum(x);
    if linear
      meas = y;
      e1 = err;
      err = r - meas;
      commande = commande + (e1 * q1 + err * q0);
      d = commande;
    else
      if isfield(opts, "meas")
        meas = opts.meas(k);
      else
        meas = min(max(round(y), 0), 4095);
      end
      e1 = err;
      err = int32(r) - int32(meas);
      commande = commande + (single(e1) * q1 + single(err) * q0);
      if !(commande < 100)
        d = 100;
      elseif !(commande > -1)
        d = 0;
      else
        d = max(fix(double(commande)), 0);
      end
    end
    speed(k) = meas;
    duty(k) = d;
    hist(1) = d;
  end
end
