% H = veltrano_replay(m, f)
%
% What the harmonic test reports for the model m, replaying the firmware's
% own run: from rest at 60 %, for each frequency in turn the duty
% 60 + round(40 cos(w k)) at ticks k = 0, 1, ... (the closing tick too),
% the samples of the measurement window (after 4 periods, for 6) summed
% against the cosine and sine of their own tick, and the gain and phase
% worked out as the firmware does (including its constants). The result
% differs from the plant's sampled response by the detection's own errors:
% a window that is not a whole number of samples per period, the transient
% left by the previous frequency, the rounded duty.
% H is complex (counts per duty percent); f must be the instrument's table
% (its order and values drive the run).
function H = veltrano_replay(m, f)
  persistent key plan;
  f = single(f(:));
  if isempty(key) || !isequal(key, f)
    key = f;
    plan = make_plan(f);
  end
  y = veltrano_simulate(m, plan.u, 60);
  H = zeros(numel(f), 1);
  for i = 1:numel(f)
    w = plan.window{i};
    n = numel(w);
    Acos = sum(y(w) .* plan.cosw{i}) / n;
    Asin = sum(y(w) .* plan.sinw{i}) / n;
    G = 20 * log10(2 * hypot(Acos, Asin) / 40);
    P = atan2(Asin, Acos) * -180 / 3.1415;
    H(i) = 10 ^ (G / 20) * exp(1i * P * pi / 180);
  end
end

function plan = make_plan(f)
  u = {};
  plan.window = {};
  plan.cosw = {};
  plan.sinw = {};
  start = 0;
  for i = 1:numel(f)
    F = f(i);
    % The tick count at which the measurement starts and the run closes,
    % compared in single precision as on the chip.
    c = single(0:ceil(double(10000 / F)) + 1)';
    k = c + 1;
    mesure = k > single(4000) / F;
    fin = k > single(10000) / F;
    last = find(fin, 1);
    c = c(1:last);
    theta = ((F * single(6.283054)) * c) / single(1000);
    cw = double(cos(theta));
    sw = double(sin(theta));
    u{end + 1} = 60 + round(cw * 40);
    take = mesure(1:last) & !fin(1:last);
    plan.window{i} = start + find(take);
    plan.cosw{i} = cw(take);
    plan.sinw{i} = sw(take);
    start = start + last;
  end
  plan.u = vertcat(u{:});
end
