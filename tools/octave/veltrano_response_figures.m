% s = veltrano_response_figures(speed, r)
%
% Rise time (10 % to 90 % of the set point r, first samples at or above),
% overshoot (peak above r, counts and %) and settling time (to within 2 %
% of r for good) of a regulation run sampled at 1 ms, sample 1 at 0 ms; all
% times in ms. NaN where the run never gets there.
function s = veltrano_response_figures(speed, r)
  speed = speed(:);
  t10 = find(speed >= 0.1 * r, 1) - 1;
  t90 = find(speed >= 0.9 * r, 1) - 1;
  if isempty(t10) || isempty(t90)
    s.rise_ms = NaN;
  else
    s.rise_ms = t90 - t10;
  end
  s.peak = max(speed);
  s.overshoot = s.peak - r;
  s.overshoot_pct = 100 * s.overshoot / r;
  out = find(abs(speed - r) > 0.02 * r, 1, "last");
  if isempty(out)
    s.settling_ms = 0;
  elseif out == numel(speed)
    s.settling_ms = NaN;
  else
    s.settling_ms = out;
  end
end
