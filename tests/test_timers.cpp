// The sampling tick (TIM2) and the motor PWM (TIM2/TIM17 through the HAL).
#include <vector>

#include "bench_fixture.h"
#include "gpio.h"
#include "tim.h"

namespace {

using namespace testing_bench;

constexpr int kTim2 = sim::exception_of(TIM2_IRQn);
constexpr sim::Time kPwmPeriod = 12500; // ns

struct Ticks {
  sim::Bench *bench = nullptr;
  std::vector<sim::Time> at;
  bool stop_inside = false; // stop the timer inside the handler
};
Ticks g_ticks;

void tick_recorder() {
  g_ticks.at.push_back(g_ticks.bench->now());
  if (g_ticks.stop_inside) {
    HAL_TIM_Base_Stop_IT(&htim2);
  }
  HAL_TIM_IRQHandler(&htim2);
}

void start_timers(sim::Bench &bench) {
  start_platform(bench);
  g_ticks = Ticks{};
  g_ticks.bench = &bench;
  bench.machine().exceptions().override_vector(kTim2, tick_recorder);
  const auto r = bench.call([] {
    MX_GPIO_Init();
    MX_TIM2_Init();
    MX_TIM17_Init();
  });
  ASSERT_EQ(r.reason, sim::StopReason::None) << r.detail;
}

// PB9 edges, with tracing of every PWM edge on.
struct Pb9 {
  std::vector<std::pair<sim::Time, bool>> edges;
  explicit Pb9(sim::Bench &bench) {
    bench.chip.tim17.set_trace_edges(true);
    bench.chip.gpiob.on_change([this, &bench](int pin, bool level) {
      if (pin == 9) {
        edges.emplace_back(bench.now(), level);
      }
    });
  }
  // High time in [from, to), the level at `from` being `level_at_from`.
  sim::Time high_between(sim::Time from, sim::Time to,
                         bool level_at_from) const {
    sim::Time high = 0, last = from;
    bool level = level_at_from;
    for (const auto &[t, l] : edges) {
      if (t <= from || t >= to) {
        continue;
      }
      if (level) {
        high += t - last;
      }
      last = t;
      level = l;
    }
    return high + (level ? to - last : 0);
  }
};

struct DutyRow {
  std::uint32_t ccr1;
  sim::Time high_per_period;
};

class PwmDuty : public ::testing::TestWithParam<DutyRow> {};

// Names a case by its first field in test listings.
void PrintTo(const DutyRow &c, std::ostream *os) {
  *os << "ccr1 " << c.ccr1;
}

TEST_P(PwmDuty, HighTimeOnPb9) {
  sim::Bench bench;
  start_timers(bench);
  Pb9 pb9(bench);
  const std::uint32_t ccr1 = GetParam().ccr1;
  sim::Time started = 0;
  run_in_bench(bench, [&] {
    htim17.Instance->CCR1 = ccr1;
    EXPECT_EQ(HAL_TIM_PWM_Start(&htim17, TIM_CHANNEL_1), HAL_OK);
    started = bench.now();
  });
  idle_for(bench, 20 * kPwmPeriod);
  // The counter started within the start call; the preloaded duty governs
  // from the first period boundary on. Look at whole periods well after.
  const sim::Time t0 = started + 4 * kPwmPeriod;
  const bool level_at_t0 = [&] {
    bool l = false;
    for (const auto &[t, lv] : pb9.edges) {
      if (t <= t0) {
        l = lv;
      }
    }
    return l;
  }();
  EXPECT_EQ(pb9.high_between(t0, t0 + 10 * kPwmPeriod, level_at_t0),
            10 * GetParam().high_per_period);
  EXPECT_DOUBLE_EQ(bench.chip.tim17.duty(),
                   std::min(1.0, static_cast<double>(ccr1) / 100.0));
}

INSTANTIATE_TEST_SUITE_P(Table, PwmDuty,
                         ::testing::Values(DutyRow{0, 0}, DutyRow{40, 5000},
                                           DutyRow{50, 6250},
                                           DutyRow{100, 12500},
                                           DutyRow{150, 12500}));

TEST(Pwm, DutyWrittenMidPeriodStartsAtTheNextPeriod) {
  sim::Bench bench;
  start_timers(bench);
  run_in_bench(bench, [] {
    htim17.Instance->CCR1 = 40;
    HAL_TIM_PWM_Start(&htim17, TIM_CHANNEL_1);
  });
  idle_for(bench, 3 * kPwmPeriod);
  Pb9 pb9(bench);
  // Wait for count 60 of a period: low since count 40.
  std::uint32_t cnt = 0;
  run_in_bench(bench, [&] {
    while ((cnt = TIM17->CNT) < 60U || cnt > 70U) {
    }
    htim17.Instance->CCR1 = 80;
  });
  const sim::Time written = bench.now();
  const sim::Time period_end =
      written + (100U - (cnt + 1U)) * 125U; // within a count or two
  idle_for(bench, 3 * kPwmPeriod);
  std::vector<std::pair<sim::Time, bool>> after;
  for (const auto &e : pb9.edges) {
    if (e.first >= written) {
      after.push_back(e);
    }
  }
  ASSERT_GE(after.size(), 2U);
  // No edge in what is left of the period; the next one is high 10 us.
  EXPECT_GE(after[0].first, period_end - 250);
  EXPECT_TRUE(after[0].second);
  EXPECT_FALSE(after[1].second);
  EXPECT_EQ(after[1].first - after[0].first, 10000U);
}

TEST(Pwm, StopReleasesThePinAndRestartKeepsTheDuty) {
  sim::Bench bench;
  start_timers(bench);
  run_in_bench(bench, [] {
    htim17.Instance->CCR1 = 30;
    HAL_TIM_PWM_Start(&htim17, TIM_CHANNEL_1);
  });
  idle_for(bench, 5 * kPwmPeriod);
  EXPECT_DOUBLE_EQ(bench.chip.tim17.duty(), 0.3);
  std::uint32_t ccr1 = 0;
  run_in_bench(bench, [&] {
    HAL_TIM_PWM_Stop(&htim17, TIM_CHANNEL_1);
    ccr1 = htim17.Instance->CCR1;
  });
  EXPECT_EQ(ccr1, 30U);
  EXPECT_FALSE(bench.chip.tim17.output_enabled());
  EXPECT_FALSE(bench.chip.gpiob.level(9));
  EXPECT_DOUBLE_EQ(bench.chip.tim17.duty(), 0.0);
  run_in_bench(bench, [] {
    EXPECT_EQ(HAL_TIM_PWM_Start(&htim17, TIM_CHANNEL_1), HAL_OK);
  });
  idle_for(bench, 3 * kPwmPeriod);
  EXPECT_DOUBLE_EQ(bench.chip.tim17.duty(), 0.3);
}

// A refused start changes nothing but the compare value written before it
// still applies.
TEST(Pwm, SecondStartIsRefusedAndTheNewDutyApplies) {
  sim::Bench bench;
  start_timers(bench);
  run_in_bench(bench, [] {
    htim17.Instance->CCR1 = 40;
    EXPECT_EQ(HAL_TIM_PWM_Start(&htim17, TIM_CHANNEL_1), HAL_OK);
  });
  idle_for(bench, 5 * kPwmPeriod);
  run_in_bench(bench, [] {
    htim17.Instance->CCR1 = 60;
    EXPECT_EQ(HAL_TIM_PWM_Start(&htim17, TIM_CHANNEL_1), HAL_ERROR);
  });
  idle_for(bench, 2 * kPwmPeriod);
  EXPECT_TRUE(bench.chip.tim17.running());
  EXPECT_DOUBLE_EQ(bench.chip.tim17.duty(), 0.6);
}

TEST(Tick, AfterInitialisation) {
  sim::Bench bench;
  start_timers(bench);
  EXPECT_FALSE(bench.chip.tim2.running());
  EXPECT_EQ(bench.chip.tim2.counter(), 0U);
  EXPECT_TRUE(bench.chip.tim2.update_flag()); // the forced update
  EXPECT_FALSE(bench.chip.tim17.running());
  EXPECT_FALSE(bench.chip.tim17.output_enabled());
  EXPECT_EQ(bench.chip.tim17.ccr1(), 0U);
  EXPECT_EQ(bench.chip.gpiob.mode(9), sim::GpioPort::Mode::Alternate);
  EXPECT_EQ(bench.chip.gpiob.alternate(9), 1U);
  EXPECT_TRUE(bench.machine().exceptions().enabled(kTim2));
  EXPECT_EQ(bench.machine().exceptions().priority_byte(kTim2), 0);
}

// Tick times relative to the start call, in microseconds.
std::vector<long> ticks_after(sim::Time start) {
  std::vector<long> us;
  for (sim::Time t : g_ticks.at) {
    if (t >= start) {
      us.push_back(static_cast<long>((t - start + 500) / 1000));
    }
  }
  return us;
}

// The flag left by the initialisation raises the interrupt as soon as it is
// enabled, before the counter starts; the counter starts after that first
// tick's handler, and the next ticks follow it every millisecond.
void expect_regular_ticks(const std::vector<long> &us, std::size_t count) {
  ASSERT_EQ(us.size(), count);
  EXPECT_LE(us[0], 10);
  EXPECT_GE(us[1] - us[0], 1000);
  EXPECT_LE(us[1] - us[0], 1020);
  for (std::size_t k = 2; k < us.size(); ++k) {
    EXPECT_EQ(us[k] - us[k - 1], 1000) << "tick " << k;
  }
}

TEST(Tick, FirstStartTicksAtOnceThenEveryMillisecond) {
  sim::Bench bench;
  start_timers(bench);
  sim::Time started = 0;
  run_in_bench(bench, [&] {
    started = bench.now();
    EXPECT_EQ(HAL_TIM_Base_Start_IT(&htim2), HAL_OK);
  });
  idle_for(bench, 3500 * kMicrosecond);
  expect_regular_ticks(ticks_after(started), 4);
}

TEST(Tick, SecondStartIsRefusedAndKeepsThePhase) {
  sim::Bench bench;
  start_timers(bench);
  sim::Time started = 0;
  run_in_bench(bench, [&] {
    started = bench.now();
    HAL_TIM_Base_Start_IT(&htim2);
  });
  idle_for(bench, 1300 * kMicrosecond);
  run_in_bench(bench,
               [] { EXPECT_EQ(HAL_TIM_Base_Start_IT(&htim2), HAL_ERROR); });
  idle_for(bench, 2000 * kMicrosecond);
  expect_regular_ticks(ticks_after(started), 4);
}

struct StopRow {
  const char *what;
  bool stop_inside_handler;
  long first_tick_after_restart_us;
};

class TickStop : public ::testing::TestWithParam<StopRow> {};

// Names a case by its first field in test listings.
void PrintTo(const StopRow &c, std::ostream *os) {
  *os << '"' << c.what << '"';
}

// A stop freezes the counter; the restart resumes it. A stop inside the
// handler leaves the flag of the tick being served set: the restart ticks
// at once.
TEST_P(TickStop, RestartResumesTheCount) {
  sim::Bench bench;
  start_timers(bench);
  run_in_bench(bench, [] { HAL_TIM_Base_Start_IT(&htim2); });
  idle_for(bench, 2300 * kMicrosecond);
  g_ticks.stop_inside = GetParam().stop_inside_handler;
  if (!g_ticks.stop_inside) {
    run_in_bench(bench, [] { HAL_TIM_Base_Stop_IT(&htim2); });
  } else {
    idle_for(bench, 1000 * kMicrosecond); // the next tick stops it
  }
  g_ticks.stop_inside = false;
  const std::uint32_t frozen = bench.chip.tim2.counter();
  const std::size_t ticks_before = g_ticks.at.size();
  idle_for(bench, 5 * kMillisecond);
  EXPECT_EQ(g_ticks.at.size(), ticks_before);
  EXPECT_EQ(bench.chip.tim2.counter(), frozen);
  sim::Time restarted = 0;
  run_in_bench(bench, [&] {
    restarted = bench.now();
    EXPECT_EQ(HAL_TIM_Base_Start_IT(&htim2), HAL_OK);
  });
  idle_for(bench, 1500 * kMicrosecond);
  const auto after = ticks_after(restarted);
  ASSERT_FALSE(after.empty());
  EXPECT_NEAR(after[0], GetParam().first_tick_after_restart_us, 20)
      << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, TickStop,
    ::testing::Values(StopRow{"stopped from thread mode", false, 690},
                      StopRow{"stopped inside its handler", true, 0}));

} // namespace
