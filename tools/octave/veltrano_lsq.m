% [p, fit] = veltrano_lsq(res, p0, lo, hi, scale)
%
% Least squares by Levenberg-Marquardt within the bounds lo..hi: res(p) is
% the column of residuals. scale: typical size of each parameter, for the
% finite-difference Jacobian and the damping. Returns the parameters and
% fit.r (residuals), fit.J (Jacobian), fit.sse, fit.n, fit.ci (95 %
% half-widths from the residuals: s^2 (J'J)^-1 with Student's t on n - p
% degrees of freedom), fit.at_bound (parameters left on a bound).
function [p, fit] = veltrano_lsq(res, p0, lo, hi, scale)
  % A singular step is handled by the damping; the warning says nothing more.
  warning("off", "Octave:singular-matrix", "local");
  warning("off", "Octave:nearly-singular-matrix", "local");
  p = min(max(p0(:), lo(:)), hi(:));
  lo = lo(:);
  hi = hi(:);
  scale = scale(:);
  r = res(p);
  sse = r' * r;
  lambda = 1e-3;
  for iter = 1:200
    J = jacobian(res, p, r, scale, lo, hi);
    A = J' * J;
    g = J' * r;
    D = diag(max(diag(A), 1e-12 * max(diag(A)) + realmin));
    improved = false;
    while lambda < 1e12
      step = -(A + lambda * D) \ g;
      q = min(max(p + step, lo), hi);
      rq = res(q);
      sq = rq' * rq;
      if isfinite(sq) && sq < sse
        small = all(abs(q - p) <= 1e-10 * max(abs(p), scale)) || sse - sq <= 1e-14 * sse;
        p = q;
        r = rq;
        sse = sq;
        lambda = max(lambda / 10, 1e-12);
        improved = true;
        break;
      end
      lambda = lambda * 10;
    end
    if !improved || small
      break;
    end
  end
  J = jacobian(res, p, r, scale, lo, hi);
  n = numel(r);
  k = numel(p);
  fit.r = r;
  fit.J = J;
  fit.sse = sse;
  fit.n = n;
  fit.at_bound = (p <= lo + 1e-9 * scale) | (p >= hi - 1e-9 * scale);
  dof = n - k;
  if dof > 0
    s2 = sse / dof;
    C = s2 * pinv(J' * J);
    fit.ci = t975(dof) * sqrt(max(diag(C), 0));
  else
    fit.ci = inf(k, 1);
  end
end

% Central differences, one-sided at a bound.
function J = jacobian(res, p, r, scale, lo, hi)
  J = zeros(numel(r), numel(p));
  for j = 1:numel(p)
    h = 1e-6 * max(abs(p(j)), scale(j));
    up = p;
    dn = p;
    up(j) = min(p(j) + h, hi(j));
    dn(j) = max(p(j) - h, lo(j));
    J(:, j) = (res(up) - res(dn)) / (up(j) - dn(j));
  end
end

% Student's t quantile for 97.5 %, through the inverse incomplete beta
% function (no statistics package needed).
function t = t975(dof)
  x = betaincinv(0.05, dof / 2, 0.5);
  t = sqrt(dof * (1 / x - 1));
end
