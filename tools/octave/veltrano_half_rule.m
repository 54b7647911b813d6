% [tau1, theta] = veltrano_half_rule(m)
%
% The model m as a first order with dead time for tuning (Skogestad 2003,
% half rule): half the second pole goes to the time constant, half to the
% delay; half the 1 ms sample goes to the delay for the zero-order hold.
% ms. A negative delay (the sample taken after the duty's write) counts as
% none.
function [tau1, theta] = veltrano_half_rule(m)
  tau2 = 0;
  if isfield(m, "tau2")
    tau2 = m.tau2;
  end
  tau1 = m.tau + tau2 / 2;
  theta = max(m.delay, 0) + tau2 / 2 + 0.5;
end
