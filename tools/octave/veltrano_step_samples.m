% y = veltrano_step_samples(m, k, r0)
%
% Step report samples of the model m at ticks k: the duty is r0 % until
% tick 1, where it becomes 100 %; m.y0 is the level before the step.
function y = veltrano_step_samples(m, k, r0)
  t = k(:) - 1 - m.delay;
  s = zeros(size(t));
  on = t > 0;
  if isfield(m, "tau2") && m.tau2 > 0
    M = veltrano_modes(m);
    tau = -1 ./ log(M.a);
    s(on) = 1 - M.c(1) * exp(-t(on) / tau(1)) - M.c(2) * exp(-t(on) / tau(2));
  else
    s(on) = 1 - exp(-t(on) / m.tau);
  end
  y = m.y0 + m.K * (100 - r0) * s;
end
