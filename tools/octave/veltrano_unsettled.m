% u = veltrano_unsettled(m, r0)
%
% Whether the step fit m (y0, K) shows a motor that had not settled at the
% arming duty r0 % when the step came. The fit takes the samples before the
% step for the level the motor holds at r0, so a motor still speeding up
% (armed too briefly) gives a y0 too low and a K too high by the
% difference, K = (y_inf - y0) / (100 - r0), while the final level y_inf
% stays right. The two samples before the step are a millisecond apart and
% cannot show a slow drift; what shows it is y0 off the line from rest to
% y_inf, y0 = y_inf r0 / 100, on which a motor whose speed is proportional
% to its duty lies (the bench's motors within 0.1 %).
% u.level, u.line: y0 and y_inf r0 / 100 (counts); u.K_line = y_inf / 100,
% the gain if the motor is proportional; u.K_off_pct: how far K is from
% it (%); u.settled: within 0.5 %; u.text: what to tell the user, or "".
function u = veltrano_unsettled(m, r0)
  y_inf = m.y0 + m.K * (100 - r0);
  u.level = m.y0;
  u.line = y_inf * r0 / 100;
  u.K_line = y_inf / 100;
  u.K_off_pct = 100 * (m.K / u.K_line - 1);
  u.settled = !(abs(u.K_off_pct) > 0.5);
  u.text = "";
  if u.settled
    return;
  end
  if u.level < u.line
    how = "below";
    was = "still speeding up";
    dir = "high";
  else
    how = "above";
    was = "still slowing down";
    dir = "low";
  end
  u.text = sprintf(["step: the speed before the step, %.0f counts at %d %%, is %.0f counts %s %d %% of the" ...
                    " final %.0f counts: the motor was %s at %d %% when the step came (arm the test" ...
                    " for 8 tau, %.0f ms, or more); K may then be %.1f %% %s, %.2f counts/%% for a" ...
                    " speed proportional to the duty. A motor with a dead zone or an offset shows the" ...
                    " same: the harmonic report's K tells them apart"], ...
                   u.level, r0, abs(u.line - u.level), how, r0, y_inf, was, r0, 8 * m.tau, ...
                   abs(u.K_off_pct), dir, u.K_line);
end
