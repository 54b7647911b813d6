% fits = veltrano_fit_step(k, y, r0)
%
% First- and second-order models with dead time fitted by least squares on
% the step report's samples y at ticks k (duty r0 % until tick 1, then
% 100 %): y(k) = y0 + K (100 - r0) s(k - 1 - delay), s the unit step
% response of 1 / ((tau s + 1)(tau2 s + 1)). fits{1}, fits{2}: struct with
% order, K, tau, tau2, delay (ms), y0, ci (95 % half-widths, same fields),
% rms (counts), n, bic, identified, r (residuals). [] when the samples do
% not show a step (fewer than 5, or a change under 2 counts).
function fits = veltrano_fit_step(k, y, r0)
  fits = {};
  k = k(:);
  y = y(:);
  if numel(y) < 5 || max(y) - min(y) < 2
    return;
  end
  du = 100 - r0;
  span = max(k) - 1;
  % Start: tau by a search with the delay at 0, y0 and the gain linear.
  grid = exp(linspace(log(0.05), log(100 * max(span, 1)), 300));
  cost = arrayfun(@(tau) linear_sse(k, y, tau), grid);
  [~, i] = min(cost);
  [~, c] = linear_sse(k, y, grid(i));
  p0 = [c(1); c(2) / du; grid(i); 0];
  lo = [-1e5; -1e4; 0.01; -0.9];
  hi = [1e5; 1e4; 1e5; max(span, 1)];
  scale = [max(abs(y)); abs(p0(2)) + 1; p0(3); 1];
  res1 = @(p) step_res(p, k, y, r0, 0);
  [p, f] = veltrano_lsq(res1, p0, lo, hi, scale);
  fits{1} = pack(1, p, f, [], numel(p));
  % Second order: from a few electrical poles, the delay shortened to
  % leave the same apparent lag.
  best = [];
  for t2 = [0.1, 0.3, 1, 3] * max(p(3), 0.1) / 10
    q0 = [p(1); p(2); p(3); t2; max(p(4) - t2, -0.5)];
    lo2 = [lo(1:3); 1e-3; lo(4)];
    hi2 = [hi(1:3); 1e5; hi(4)];
    sc2 = [scale(1:3); t2; 1];
    res2 = @(q) step_res(q, k, y, r0, 1);
    [q, g] = veltrano_lsq(res2, q0, lo2, hi2, sc2);
    if isempty(best) || g.sse < best.f.sse
      best.q = q;
      best.f = g;
    end
  end
  fits{2} = pack(2, best.q, best.f, [], 5);
end

function [err, coef] = linear_sse(k, y, tau)
  basis = [ones(numel(k), 1), 1 - exp(-max(k - 1, 0) / tau)];
  coef = basis \ y;
  err = sum((basis * coef - y) .^ 2);
end

function m = model(p, order)
  m.y0 = p(1);
  m.K = p(2);
  if order == 1
    m.tau = p(3);
    m.tau2 = 0;
    m.delay = p(4);
  else
    % The slower pole is the mechanical one.
    m.tau = max(p(3), p(4));
    m.tau2 = min(p(3), p(4));
    m.delay = p(5);
  end
end

function r = step_res(p, k, y, r0, second)
  r = veltrano_step_samples(model(p, 1 + second), k, r0) - y;
end

function fit = pack(order, p, f, ~, np)
  fit = model(p, order);
  fit.order = order;
  if order == 1
    ci = f.ci([1 2 3 3 4]);
    ci(4) = NaN;
  else
    ci = f.ci;
    if p(4) > p(3)
      ci([3 4]) = ci([4 3]);
    end
  end
  fit.ci = struct("y0", ci(1), "K", ci(2), "tau", ci(3), "tau2", ci(4), "delay", ci(5));
  fit.n = f.n;
  fit.sse = f.sse;
  fit.rms = sqrt(f.sse / f.n);
  fit.bic = veltrano_bic(f.sse, f.n, np);
  fit.r = f.r;
  fit.identified = order == 1 || (!any(f.at_bound(3:4)) && all(isfinite(f.ci)) ...
                                  && fit.ci.tau2 < fit.tau2);
end
