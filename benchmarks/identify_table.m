1; % script file: benchmarks/identify.sh runs it on the logs it made

% The fits of one log: the step's and the harmonic's kept models (and the
% first orders), the agreement of the two kept models at the 15
% frequencies, the kept harmonic model's largest residual.
function r = fit_log(file)
  L = veltrano_read_log(fileread(file));
  s = L.step;
  k = (0:numel(s.vals) - 1)';
  fs = veltrano_fit_step(k, s.vals, s.r0);
  r.step = veltrano_choose(fs);
  r.step1 = fs{1};
  h = L.harmonic;
  f = veltrano_frequencies(h.f);
  fh = veltrano_fit_harmonic(f, h.g, h.p, true);
  r.harm = veltrano_choose(fh);
  r.harm1 = fh{1};
  e = log(veltrano_freq(r.step, f) ./ veltrano_freq(r.harm, f));
  r.agree_db = max(abs(real(e))) * 20 / log(10);
  r.agree_deg = max(abs(imag(e))) * 180 / pi;
  r.res_db = max(abs(r.harm.r_db));
  r.res_deg = max(abs(r.harm.r_deg));
end

function s = ci(v, h)
  s = sprintf("%8.4f [%8.4f, %8.4f]", v, v - h, v + h);
end

function s = met(ok)
  if ok
    s = "met";
  else
    s = "MISSED";
  end
end

% Gain and time constants of the dc motor from its parameters: armature
% L di/dt = V u - R i - Ke w, rotor J dw/dt = Kt i - B w, S counts per rad/s
% (Coulomb friction only offsets the speed).
function t = dc_truth(R, L, Ke, Kt, J, B, V, S)
  t.K = S * V / 100 * Kt / (R * B + Ke * Kt);
  p = roots([L * J, R * J + L * B, R * B + Ke * Kt]);
  tau = sort(-1 ./ real(p), "descend") * 1e3;
  t.tau = tau(1);
  t.tau2 = tau(2);
end

args = argv();
dir = args{1};
seeds = str2double(args{2});
t0 = time();

printf("\nfirst-order motors, K = 30 counts/%%, no noise: kept model, 95 %% intervals\n");
printf("  tau   report    order  K (counts/%%)                     tau (ms)                         delay (ms)                      agreement\n");
worst = 0;
worst_db = 0;
worst_deg = 0;
for tau = [5 10 20 40]
  r = fit_log(sprintf("%s/fo%d.log", dir, tau));
  for part = {{"step", r.step}, {"harmonic", r.harm}}
    m = part{1}{2};
    printf("  %2d    %-8s  %d      %s %+6.3f %%  %s %+6.3f %%  %s", tau, part{1}{1}, m.order, ...
           ci(m.K, m.ci.K), 100 * (m.K / 30 - 1), ci(m.tau, m.ci.tau), 100 * (m.tau / tau - 1), ...
           ci(m.delay, m.ci.delay));
    worst = max([worst, abs(m.K / 30 - 1), abs(m.tau / tau - 1)]);
    if strcmp(part{1}{1}, "harmonic")
      printf("  %.3f dB %.2f deg", r.agree_db, r.agree_deg);
    end
    printf("\n");
  end
  worst_db = max(worst_db, r.agree_db);
  worst_deg = max(worst_deg, r.agree_deg);
end
printf("goal: K and tau within 0.5 %% from the step and from the harmonic report: worst %.3f %%: %s\n", ...
       100 * worst, met(worst <= 0.005));
printf("goal: the two fits within 0.1 dB and 1 degree at every frequency: worst %.3f dB, %.2f deg: %s\n", ...
       worst_db, worst_deg, met(worst_db <= 0.1 && worst_deg <= 1));

printf("\nfirst-order motors, K = 30 counts/%%, sensor noise 3 counts rms, seeds 1 to %d\n", seeds);
printf("  tau   report    largest error K   tau     truth inside the 95 %% interval: K   tau    seed 1: K, tau (ms)\n");
worst = 0;
least = seeds;
pooled = zeros(2, 2);
total = 0;
for tau = [5 20 40]
  rows = struct("step", {}, "harmonic", {});
  for s = 1:seeds
    r = fit_log(sprintf("%s/fo%d_n3_s%d.log", dir, tau, s));
    rows(s).step = r.step;
    rows(s).harmonic = r.harm;
  end
  for part = {"step", "harmonic"}
    ms = [rows.(part{1})];
    eK = max(abs([ms.K] / 30 - 1));
    et = max(abs([ms.tau] / tau - 1));
    ciK = arrayfun(@(m) m.ci.K, ms);
    cit = arrayfun(@(m) m.ci.tau, ms);
    inK = nnz(abs([ms.K] - 30) <= ciK);
    int = nnz(abs([ms.tau] - tau) <= cit);
    printf("  %2d    %-8s  %6.3f %%        %6.3f %%                                %2d   %2d    %s  %s\n", ...
           tau, part{1}, 100 * eK, 100 * et, inK, int, ci(ms(1).K, ms(1).ci.K), ci(ms(1).tau, ms(1).ci.tau));
    worst = max([worst, eK, et]);
    least = min([least, inK, int]);
    row = 1 + strcmp(part{1}, "harmonic");
    pooled(row, :) += [inK, int];
  end
  total += seeds;
end
printf("goal: within 3 %%: worst %.3f %%: %s\n", 100 * worst, met(worst <= 0.03));
printf("goal: intervals cover the truth in at least 19 of 20 seeds: fewest %d of %d: %s\n", least, seeds, ...
       met(least >= 19 * seeds / 20));
printf(["  pooled over the %d noisy runs: step K %d, tau %d; harmonic K %d, tau %d " ...
        "(a 95 %% interval covers 19 of 20 on average, and at least 19 of 20 in one cell with odds 0.74)\n"], ...
       total, pooled(1, :), pooled(2, :));

printf("\ndc motors (Coulomb friction offsets the speed by a few counts): kept model, 95 %% intervals\n");
printf("  motor       report    order  K (counts/%%)                     tau (ms)                         tau2 (ms)                        delay (ms)                     largest residual\n");
worst_db = 0;
worst_deg = 0;
for c = {{"dc", "dc", 1e-3, 0}, {"dc_L4mH", "dc:L=4mH", 4e-3, 0}, {"dc_n3", "dc, noise 3", 1e-3, 3}}
  c = c{1};
  t = dc_truth(2, c{3}, 0.02, 0.02, 8e-6, 1e-6, 12, 5);
  r = fit_log(sprintf("%s/%s.log", dir, c{1}));
  printf("  %-11s truth     2      %8.4f                         %8.4f                         %8.4f\n", ...
         c{2}, t.K, t.tau, t.tau2);
  for part = {{"step", r.step}, {"harmonic", r.harm}}
    m = part{1}{2};
    printf("  %-11s %-8s  %d      %s  %s  %s  %s", c{2}, part{1}{1}, m.order, ci(m.K, m.ci.K), ...
           ci(m.tau, m.ci.tau), ci(m.tau2, m.ci.tau2), ci(m.delay, m.ci.delay));
    if strcmp(part{1}{1}, "harmonic")
      printf("  %.3f dB %.2f deg", r.res_db, r.res_deg);
    end
    printf("\n");
  end
  worst_db = max(worst_db, r.res_db);
  worst_deg = max(worst_deg, r.res_deg);
end
printf("goal: dc motor, the kept model within 0.5 dB and 3 degrees of every harmonic point: worst %.3f dB, %.2f deg: %s\n", ...
       worst_db, worst_deg, met(worst_db <= 0.5 && worst_deg <= 3));
printf("fits: %.0f s wall\n", time() - t0);
