// Presses during start-up: the button lines are live from the pin set-up
// on, before the timers, the converter and the serial link are configured.
#include "bench_fixture.h"
#include "gpio.h"
#include "tim.h"

namespace {

using namespace testing_bench;

constexpr int kExti0 = 16 + 6;

// What became of a press of BP_UP at `t`: 0 lost (the line was not set up
// yet), 1 served and dropped, 2 honoured (step test armed).
int press_up_at(sim::Time t) {
  sim::Bench bench;
  const std::string script =
      "wait " + std::to_string(t / 1000 + 1) + "us; press up";
  const auto r = run_for(bench, t + 3 * kMillisecond, script);
  EXPECT_EQ(r.reason, sim::StopReason::TimeLimit) << "press at " << t;
  if (bench.machine().exceptions().taken(kExti0) == 0) {
    return 0;
  }
  return etat == 1 ? 2 : 1;
}

// The first press time whose outcome is above `below`.
sim::Time first_above(int below) {
  sim::Time lo = 0, hi = 50 * kMillisecond;
  while (hi - lo > kMicrosecond) {
    const sim::Time mid = lo + (hi - lo) / 2;
    (press_up_at(mid) > below ? hi : lo) = mid;
  }
  return hi;
}

// A press in the window between the pin set-up (step 3) and the end of
// step 5 is served and dropped; from then on every press is honoured.
TEST(EarlyPresses, DroppedUntilStartUpStepFiveThenHonoured) {
  const sim::Time served = first_above(0);
  const sim::Time honoured = first_above(1);
  ASSERT_LT(served, honoured) << "no press falls in the window";
  for (int k = 0; k < 8; ++k) {
    const sim::Time t = served + (honoured - served) * k / 8;
    EXPECT_EQ(press_up_at(t), 1) << "press at " << t << " ns";
  }
  for (sim::Time t = honoured; t < honoured + 2 * kMillisecond;
       t += 250 * kMicrosecond) {
    EXPECT_EQ(press_up_at(t), 2) << "press at " << t << " ns";
  }
  std::printf("presses served from %.1f us, honoured from %.1f us\n",
              served / 1e3, honoured / 1e3);
}

// Steps 1 to 3 only: every button's handler runs and leaves the timers,
// their clocks and the state alone.
TEST(EarlyPresses, HandlersBeforeTheTimersTouchNothing) {
  sim::Bench bench;
  start_platform(bench);
  const auto r = bench.call([&] {
    MX_GPIO_Init();
    for (auto [port, pin] : {std::pair{'A', 0}, {'B', 1}, {'B', 2}}) {
      bench.chip.port(port).drive_input(pin, true);
      bench.machine().spend(10 * kMicrosecond);
      bench.chip.port(port).drive_input(pin, false);
    }
  });
  ASSERT_EQ(r.reason, sim::StopReason::None) << r.detail;
  for (int line = 0; line < 3; ++line) {
    EXPECT_EQ(bench.machine().exceptions().taken(kExti0 + line), 1U);
  }
  EXPECT_EQ(etat, 0);
  EXPECT_EQ(Init_terminee, 0);
  EXPECT_EQ(bench.machine().unclocked_writes(), 0U);
  EXPECT_FALSE(bench.chip.tim2.running());
  EXPECT_FALSE(bench.chip.tim17.running());
  EXPECT_EQ(bench.chip.tim17.ccr1(), 0U);
  EXPECT_FALSE(bench.chip.adc1.enabled());
  EXPECT_EQ(bench.chip.exti.pending() & 7U, 0U);
}

} // namespace
