% [f, known] = veltrano_frequencies(F)
%
% The instrument's frequencies (Hz) behind the printed vector F: the report
% prints them with two decimals, the firmware runs its own table, and the
% detection's errors depend on the exact values. F that is not the table
% (another firmware) is returned as it is, with known false.
% known is true when its finite values are the table's.
function [f, known] = veltrano_frequencies(F)
  table = [0.2000; 0.2967; 0.4401; 0.6529; 0.9686; 1.4369; 2.1317; 3.1623; ...
           4.6912; 6.9593; 10.3239; 15.3153; 22.7199; 33.7046; 50.0000];
  F = F(:);
  n = numel(F);
  % A value lost in the printout (NaN) does not change the table the
  % firmware ran; the caller leaves that point out.
  seen = isfinite(F);
  known = n <= 15 && any(seen) && all(abs(round(table(seen) * 100) / 100 - F(seen)) < 1e-9);
  if known
    f = table(1:n);
  else
    f = F;
  end
end
