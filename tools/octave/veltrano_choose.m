% [best, why] = veltrano_choose(fits)
%
% The model order kept among fits{1} (first order) and fits{2} (second
% order) by the Bayesian information criterion (Schwarz 1978),
%   BIC = n ln(SSE / n) + p ln n,
% the lower the better. The second order is kept only when its extra pole
% is identified: strictly between the bounds and with a finite interval.
function [best, why] = veltrano_choose(fits)
  best = fits{1};
  why = "first order: BIC lower";
  if numel(fits) < 2 || isempty(fits{2})
    why = "first order: no second-order fit";
    return;
  end
  two = fits{2};
  if !two.identified
    why = "first order: the second pole is not identified";
    return;
  end
  if two.bic < best.bic
    best = two;
    why = "second order: BIC lower";
  end
end
