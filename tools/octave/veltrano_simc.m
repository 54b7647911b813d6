% t = veltrano_simc(m, tau_cl)
%
% PI gains for the model m and the closed-loop time constant tau_cl (ms) by
% the SIMC rule (S. Skogestad, "Simple analytic rules for model reduction
% and PID controller tuning", Journal of Process Control 13 (2003) 291-309):
%   Kc = tau1 / (K (tau_cl + theta)),  Ti = min(tau1, 4 (tau_cl + theta)),
% with a second pole taken in by the same paper's half rule (tau1 + tau2/2,
% theta + tau2/2) and half the 1 ms sample added to the delay for the zero-
% order hold. In the firmware's incremental form
%   commande += q0 e(k) + q1 e(k-1):  q0 = Kc (1 + T / Ti),  q1 = -Kc.
% Kc in duty % per count, Ti in ms.
function t = veltrano_simc(m, tau_cl)
  [tau1, theta] = veltrano_half_rule(m);
  t.rule = "SIMC PI (Skogestad 2003)";
  t.tau_cl_ms = tau_cl;
  t.Kc = tau1 / (m.K * (tau_cl + theta));
  t.Ti_ms = min(tau1, 4 * (tau_cl + theta));
  t.q0 = t.Kc * (1 + 1 / t.Ti_ms);
  t.q1 = -t.Kc;
end
