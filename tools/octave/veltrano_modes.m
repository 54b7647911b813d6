% M = veltrano_modes(m)
%
% The model m (K counts per duty percent, tau and tau2 in ms, tau2 = 0 for a
% first order, delay in ms) as the instrument sees it: the duty written at
% tick k is held until tick k + 1, and the sample taken at tick k. Sampled
% so, each pole is one mode of the sum
%   H(z) = K z^-m0 sum_i c_i ((1 - b_i) + (b_i - a_i) z^-1) / (1 - a_i z^-1)
% with a_i = exp(-1 ms / tau_i), m0 = ceil(delay) and b_i = a_i^(m0 - delay)
% (the delay's fraction of a tick). M.c, M.a, M.b are column vectors.
function M = veltrano_modes(m)
  if isfield(m, "tau2") && m.tau2 > 0
    t1 = m.tau;
    t2 = m.tau2;
    if abs(t1 - t2) < 1e-6 * t1
      % Equal poles: split them by a hair, the response does not change.
      t2 = t1 * (1 - 1e-6);
    end
    tau = [t1; t2];
    c = [t1; -t2] / (t1 - t2);
  else
    tau = m.tau;
    c = 1;
  end
  M.m0 = ceil(m.delay - 1e-12);
  M.a = exp(-1 ./ tau);
  M.b = M.a .^ (M.m0 - m.delay);
  M.c = c;
  M.K = m.K;
end
