% y = veltrano_simulate(m, u, u0)
%
% Samples y(k) at tick k of the model m driven by the duty u(k) written at
% tick k (k = 1..numel(u)), from the steady state under the duty u0.
% Without offset: y = K u at rest.
function y = veltrano_simulate(m, u, u0)
  M = veltrano_modes(m);
  d = u(:) - u0;
  if M.m0 > 0
    d = [zeros(M.m0, 1); d(1:end - M.m0)];
  end
  y = zeros(size(d));
  for i = 1:numel(M.a)
    y = y + M.c(i) * filter([1 - M.b(i), M.b(i) - M.a(i)], [1, -M.a(i)], d);
  end
  y = M.K * (y + u0);
end
