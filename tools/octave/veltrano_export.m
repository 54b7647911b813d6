% [coef, text] = veltrano_export(m, name)
%
% The model m (K counts per duty %, tau, tau2, delay in ms) as plain
% coefficients, time in seconds: continuous num/den (descending powers of
% s, without the dead time) and delay_s; discrete num/den in powers of z^-1
% at Ts = 1 ms, as the instrument samples it (veltrano_modes), the dead time
% included. text: Octave statements that build G<name> (continuous), the
% dead time as a first-order Pade approximant G<name>_pade (G<name> itself
% when the delay is not above 0), and Gd<name> (discrete) with the control
% package.
function [coef, text] = veltrano_export(m, name)
  M = veltrano_modes(m);
  tau = m.tau * 1e-3;
  tau2 = 0;
  if isfield(m, "tau2")
    tau2 = m.tau2 * 1e-3;
  end
  den = [tau 1];
  if tau2 > 0
    den = conv(den, [tau2 1]);
  end
  coef.continuous = struct("num", m.K, "den", den, "delay_s", m.delay * 1e-3);
  dd = 1;
  for i = 1:numel(M.a)
    dd = conv(dd, [1, -M.a(i)]);
  end
  nd = zeros(1, numel(M.a) + 1);
  for i = 1:numel(M.a)
    rest = 1;
    for j = [1:i - 1, i + 1:numel(M.a)]
      rest = conv(rest, [1, -M.a(j)]);
    end
    part = M.c(i) * m.K * conv([1 - M.b(i), M.b(i) - M.a(i)], rest);
    nd(1:numel(part)) = nd(1:numel(part)) + part;
  end
  if M.m0 > 0
    nd = [zeros(1, M.m0), nd];
  elseif M.m0 < 0
    nd = nd(1 - M.m0:end);
  end
  coef.discrete = struct("Ts_s", 1e-3, "num_zinv", nd, "den_zinv", dd);
  vec = @(v) ["[" strjoin(arrayfun(@(x) sprintf("%.12g", x), v, "UniformOutput", false), " ") "]"];
  text = sprintf(["G%s = tf(%.12g, %s);  %% continuous, without the dead time\n" ...
                  "G%s_delay = %.12g;  %% dead time, s\n"], ...
                 name, m.K, vec(den), name, m.delay * 1e-3);
  % Always written, so that a script using it runs for any fit: a delay
  % at or below zero (the sample taken after the duty's write) counts as
  % none, and its Pade form is G itself.
  if m.delay > 0
    text = [text, sprintf(["G%s_pade = G%s * tf([-G%s_delay / 2, 1], [G%s_delay / 2, 1]);" ...
                           "  %% with the dead time (Pade, first order)\n"], ...
                          name, name, name, name)];
  else
    text = [text, sprintf("G%s_pade = G%s;  %% no dead time to approximate: the Pade form is 1\n", ...
                          name, name)];
  end
  text = [text, sprintf(["Gd%s = filt(%s, %s, 1e-3);  %% sampled at 1 kHz: zero-order hold," ...
                         " the duty acting from its tick, the dead time included\n"], ...
                        name, vec(nd), vec(dd))];
end
