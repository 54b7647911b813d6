% H = veltrano_freq(m, f)
%
% Frequency response at f (Hz) of the model m as the instrument samples it
% at 1 kHz (see veltrano_modes): complex, in counts per duty percent.
function H = veltrano_freq(m, f)
  M = veltrano_modes(m);
  zi = exp(-2i * pi * f(:) * 1e-3);
  H = zeros(size(zi));
  for i = 1:numel(M.a)
    H = H + M.c(i) * ((1 - M.b(i)) + (M.b(i) - M.a(i)) * zi) ./ (1 - M.a(i) * zi);
  end
  H = M.K * zi .^ M.m0 .* H;
end
