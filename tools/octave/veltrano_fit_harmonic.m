% fits = veltrano_fit_harmonic(f, g, p, replay)
%
% First- and second-order models with dead time fitted to the harmonic
% report's points (f in Hz, g in dB, p in degrees) through the instrument's
% sampling (veltrano_freq: zero-order hold at 1 kHz, the duty acting from
% the tick it is written), weighted by the measurement: the residuals are
% the log of the ratio model / point, gain in nepers and phase in radians,
% i.e. the complex error relative to the point. With replay true, the
% detection's own errors are replayed (veltrano_replay) and the model is
% compared with what the instrument would report for it.
% fits{1}, fits{2} as in veltrano_fit_step (no y0), with rms_db and rms_deg;
% fits{i}.H the model's points as the instrument reports them.
% [] when fewer than 5 finite points.
function fits = veltrano_fit_harmonic(f, g, p, replay)
  fits = {};
  f = f(:);
  g = g(:);
  p = p(:);
  ok = isfinite(g) & isfinite(p);
  if nnz(ok) < 5
    return;
  end
  fa = f(ok);
  Hm = 10 .^ (g(ok) / 20) .* exp(1i * p(ok) * pi / 180);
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
  for pass = 1:(1 + 2 * replay)
    res1 = @(q) resid(mk(q(1), q(2), 0, q(3)), fa, Hm, corr);
    [p1, f1] = veltrano_lsq(res1, p1, lo, hi, [p1(1); p1(2); 1]);
    if replay
      corr = correction(mk(p1(1), p1(2), 0, p1(3)), f, ok);
    end
  end
  fits{1} = pack(1, p1, f1, fa, Hm, corr, f, ok, replay);
  % Second order: from a few electrical poles.
  best = [];
  for t2 = [0.1, 0.3, 1, 3] * max(p1(2), 0.1) / 10
    q = [p1(1); p1(2); t2; max(p1(3) - t2, -0.5)];
    c2 = corr;
    for pass = 1:(1 + 2 * replay)
      res2 = @(q) resid(mk(q(1), q(2), q(3), q(4)), fa, Hm, c2);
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
  fits{2} = pack(2, best.q, best.f, fa, Hm, best.c, f, ok, replay);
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

function fit = pack(order, q, f, fa, Hm, corr, fall, ok, replay)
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
  fit.r_db = f.r(1:n) * 20 / log(10);
  fit.r_deg = f.r(n + 1:end) * 180 / pi;
  fit.rms_db = sqrt(mean(fit.r_db .^ 2));
  fit.rms_deg = sqrt(mean(fit.r_deg .^ 2));
  fit.used = ok;
  fit.f = fa;
  fit.replay = replay;
  fit.identified = order == 1 || (!any(f.at_bound(2:3)) && all(isfinite(f.ci)) ...
                                  && fit.ci.tau2 < fit.tau2);
end
