% fits = veltrano_fit_harmonic(f, g, p, replay)
%
% First- and second-order models with dead time fitted to the harmonic
% report's points (f in Hz, g in dB, p in degrees) through the instrument's
% sampling (veltrano_freq: zero-order hold at 1 kHz, the duty acting from
% the tick it is written), weighted by the measurement: the residuals are
% the log of the ratio model / point, gain in nepers and phase in radians,
% i.e. the complex error relative to the point. Each point is weighted by
% its own uncertainty: the report's two decimals, and the sensor noise seen
% through the detection, whose relative size goes as 1 / (|H| sqrt(N)) for
% N samples in the window; the noise level is estimated from the residuals
% of the first-order fit (reweighted until the weighted residuals have the
% size their degrees of freedom call for), and both orders are compared
% with the same weights. With replay true, the
% detection's own errors are replayed (veltrano_replay) and the model is
% compared with what the instrument would report for it.
% fits{1}, fits{2} as in veltrano_fit_step (no y0), with rms_db and rms_deg;
% fits{i}.H the model's points as the instrument reports them.
% [] when fewer than 5 finite points (frequency, gain and phase). use: the
% points the caller keeps (default all).
function fits = veltrano_fit_harmonic(f, g, p, replay, use)
  fits = {};
  f = f(:);
  g = g(:);
  p = p(:);
  ok = isfinite(f) & f > 0 & isfinite(g) & isfinite(p);
  if nargin > 4
    ok = ok & use(:);
  end
  if nnz(ok) < 5
    return;
  end
  fa = f(ok);
  Hm = 10 .^ (g(ok) / 20) .* exp(1i * p(ok) * pi / 180);
  % Printed to 0.01 dB and 0.01 degree: uniform rounding errors.
  q = [repmat(0.01 * log(10) / 20, numel(fa), 1); repmat(0.01 * pi / 180, numel(fa), 1)] / sqrt(12);
  shape = repmat(1 ./ (abs(Hm) .^ 2 .* (6000 ./ fa)), 2, 1);
  sigma = q;
  % The replay runs over the whole table; the points kept are picked after.
  corr = ones(size(fa));
  % Start: K from the lowest frequency, tau from a search with no delay.
  K0 = abs(Hm(1));
  grid = exp(linspace(log(0.05), log(2000), 300));
  cost = arrayfun(@(tau) sum(abs(log(veltrano_freq(mk(K0, tau, 0, 0), fa) ./ Hm)) .^ 2), grid);
  [~, i] = min(cost);
  p1 = [K0; grid(i); 0];
  lo = [1e-6; 0.01; -0.9];
  hi = [1e6; 1e5; 50];
  for pass = 1:4
    res1 = @(x) resid(mk(x(1), x(2), 0, x(3)), fa, Hm, corr) ./ sigma;
    [p1, f1] = veltrano_lsq(res1, p1, lo, hi, [p1(1); p1(2); 1]);
    if replay
      corr = correction(mk(p1(1), p1(2), 0, p1(3)), f, ok);
    end
    sigma = weights(f1.r .* sigma, q, shape, numel(p1));
  end
  % The last fit under the final weights gives the statistics.
  res1 = @(x) resid(mk(x(1), x(2), 0, x(3)), fa, Hm, corr) ./ sigma;
  [p1, f1] = veltrano_lsq(res1, p1, lo, hi, [p1(1); p1(2); 1]);
  fits{1} = pack(1, p1, f1, fa, sigma, f, ok, replay);
  % Second order: from a few electrical poles.
  best = [];
  for t2 = [0.1, 0.3, 1, 3] * max(p1(2), 0.1) / 10
    q = [p1(1); p1(2); t2; max(p1(3) - t2, -0.5)];
    c2 = corr;
    for pass = 1:(1 + 2 * replay)
      res2 = @(x) resid(mk(x(1), x(2), x(3), x(4)), fa, Hm, c2) ./ sigma;
      [q, f2] = veltrano_lsq(res2, q, [lo(1:2); 1e-3; lo(3)], [hi(1:2); 1e5; hi(3)], ...
                             [q(1); q(2); t2; 1]);
      if replay
        c2 = correction(mk(q(1), q(2), q(3), q(4)), f, ok);
      end
    end
    if isempty(best) || f2.sse < best.f.sse
      best.q = q;
      best.f = f2;
      best.c = c2;
    end
  end
  fits{2} = pack(2, best.q, best.f, fa, sigma, f, ok, replay);
end

% The noise level s^2 for which sum r^2 / (q^2 + s^2 shape) = n - p (none
% when the rounding alone explains the residuals).
function sigma = weights(r, q, shape, np)
  target = max(numel(r) - np, 1);
  chi = @(s2) sum(r .^ 2 ./ (q .^ 2 + s2 * shape)) - target;
  if chi(0) <= 0
    s2 = 0;
  else
    lo = 0;
    hi = 1;
    while chi(hi) > 0 && hi < 1e30
      hi = hi * 10;
    end
    for i = 1:100
      mid = (lo + hi) / 2;
      if chi(mid) > 0
        lo = mid;
      else
        hi = mid;
      end
    end
    s2 = hi;
  end
  sigma = sqrt(q .^ 2 + s2 * shape);
end

function m = mk(K, t1, t2, d)
  m.K = K;
  m.tau = max(t1, t2);
  m.tau2 = min(t1, t2);
  m.delay = d;
end

function r = resid(m, fa, Hm, corr)
  e = log(veltrano_freq(m, fa) .* corr ./ Hm);
  r = [real(e); imag(e)];
end

function c = correction(m, f, ok)
  c = veltrano_replay(m, f) ./ veltrano_freq(m, f);
  c = c(ok);
end

function fit = pack(order, q, f, fa, sigma, fall, ok, replay)
  if order == 1
    fit = mk(q(1), q(2), 0, q(3));
    ci = [f.ci(1:2); NaN; f.ci(3)];
  else
    fit = mk(q(1), q(2), q(3), q(4));
    ci = f.ci;
    if q(3) > q(2)
      ci([2 3]) = ci([3 2]);
    end
  end
  fit.order = order;
  fit.ci = struct("K", ci(1), "tau", ci(2), "tau2", ci(3), "delay", ci(4));
  fit.n = f.n;
  fit.sse = f.sse;
  fit.bic = veltrano_bic(f.sse, f.n, numel(q));
  n = numel(fa);
  r = f.r .* sigma;
  fit.r_db = r(1:n) * 20 / log(10);
  fit.r_deg = r(n + 1:end) * 180 / pi;
  fit.sigma_db = sigma(1:n) * 20 / log(10);
  fit.sigma_deg = sigma(n + 1:end) * 180 / pi;
  fit.rms_db = sqrt(mean(fit.r_db .^ 2));
  fit.rms_deg = sqrt(mean(fit.r_deg .^ 2));
  fit.used = ok;
  fit.f = fa;
  fit.replay = replay;
  fit.identified = order == 1 || (!any(f.at_bound(2:3)) && all(isfinite(f.ci)) ...
                                  && fit.ci.tau2 < fit.tau2);
end
