% b = veltrano_bic(sse, n, p): the Bayesian information criterion
% (Schwarz 1978) of a least-squares fit with Gaussian residuals.
function b = veltrano_bic(sse, n, p)
  b = n * log(max(sse, realmin) / n) + p * log(n);
end
