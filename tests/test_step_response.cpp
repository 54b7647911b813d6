// The step test end to end: buttons, tick, conversions, DMA and the motor.
#include <cmath>
#include <vector>

#include "adc.h"
#include "bench_fixture.h"
#include "stm32f3xx_it.h"
#include "tim.h"

namespace {

using namespace testing_bench;

constexpr int kTim2 = 16 + 28;
constexpr int kDma1 = 16 + 11;
constexpr int kExti0 = 16 + 6;

// Index in Vitesse of every item DMA writes, from the last arming of the
// step test on.
struct TransfersSinceArming {
  std::vector<long> index;
  explicit TransfersSinceArming(sim::Bench &bench) {
    bench.chip.dma1.on_transfer(
        [this](int, const volatile void *p, std::uint32_t) {
          index.push_back(static_cast<const volatile uint16_t *>(p) - Vitesse);
        });
    bench.machine().on_exception_return([this](int e) {
      if (e == kExti0 && etat == 1) {
        index.clear();
      }
    });
  }
};

std::vector<long> zero_to_199() {
  std::vector<long> v(200);
  for (long k = 0; k < 200; ++k) {
    v[static_cast<std::size_t>(k)] = k;
  }
  return v;
}

std::vector<sim::Time> g_tick_entries;
sim::Bench *g_tick_bench = nullptr;

void tick_probe() {
  g_tick_entries.push_back(g_tick_bench->now());
  TIM2_IRQHandler();
}

TEST(StepResponse, FromPowerUpFollowsTheFirstOrderStep) {
  sim::Bench bench;
  bench.motor.set_model(sim::make_motor("first-order:K=30,tau=40ms"));
  TransfersSinceArming transfers(bench);
  g_tick_entries.clear();
  g_tick_bench = &bench;
  bench.machine().exceptions().override_vector(kTim2, tick_probe);
  const std::vector<sim::Time> &ticks = g_tick_entries;
  int probe_pulses = 0;
  bench.chip.gpioc.on_change(
      [&](int pin, bool level) { probe_pulses += pin == 6 && !level; });
  const auto r = run_for(bench, 0,
                         "wait 10ms; press up; wait 400ms; press up; "
                         "until state=3 timeout 1s; wait 5ms");
  ASSERT_TRUE(r.ok()) << r.detail;

  EXPECT_EQ(ticks.size(), 201U);
  EXPECT_EQ(bench.chip.adc1.conversions(), 200U);
  EXPECT_EQ(bench.machine().exceptions().taken(kDma1), 200U);
  EXPECT_EQ(transfers.index, zero_to_199());
  EXPECT_EQ(probe_pulses, 200); // PC6 low once per sample
  // The first tick comes at once, as the start press returns; the counter
  // started inside that press, so the next one is a little under 1 ms on.
  ASSERT_EQ(ticks.size(), 201U);
  EXPECT_LE(ticks[1] - ticks[0], kMillisecond);
  EXPECT_GE(ticks[1] - ticks[0], kMillisecond - 20 * kMicrosecond);
  for (std::size_t k = 2; k < ticks.size(); ++k) {
    EXPECT_EQ(ticks[k] - ticks[k - 1], kMillisecond) << "tick " << k;
  }

  // Sample 0 at 40 %, settled; from 1 ms on the step towards 100 %.
  EXPECT_NEAR(Vitesse[0], 1200.0, 1.0);
  for (int k = 1; k < 200; ++k) {
    const double expected = 3000.0 - 1800.0 * std::exp(-(k - 1) / 40.0);
    EXPECT_NEAR(Vitesse[k], expected, 1.0) << "sample " << k;
  }

  EXPECT_EQ(etat, 3);
  EXPECT_EQ(compteur_Acq, 1);
  EXPECT_FALSE(bench.chip.tim17.output_enabled());
  EXPECT_FALSE(bench.chip.tim17.running());
  EXPECT_FALSE(bench.chip.tim2.running());
  EXPECT_EQ(bench.motor.direction(), 0);
  for (auto [port, pin] : {std::pair{'C', 12}, {'D', 2}, {'C', 10}}) {
    EXPECT_FALSE(bench.chip.port(port).level(pin)) << port << pin;
  }
}

struct Prelude {
  const char *what;
  const char *script;
};

class StepAfter : public ::testing::TestWithParam<Prelude> {};

// Names a case by its first field in test listings.
void PrintTo(const Prelude &c, std::ostream *os) {
  *os << '"' << c.what << '"';
}

// Whatever ran before, a step test writes Vitesse[0] to [199] once each, in
// order, and nothing else.
TEST_P(StepAfter, FillsExactlyTheSpeedBuffer) {
  sim::Bench bench;
  bench.motor.set_model(sim::make_motor("first-order:K=30,tau=40ms"));
  TransfersSinceArming transfers(bench);
  const std::string script =
      std::string("wait 10ms; ") + GetParam().script +
      "; wait 5ms; press up; wait 20ms; press up; until state=3 timeout 2s";
  const auto r = run_for(bench, 0, script);
  ASSERT_TRUE(r.ok()) << r.detail;
  EXPECT_EQ(etat, 3);
  EXPECT_EQ(transfers.index, zero_to_199());
  EXPECT_EQ(bench.machine().exceptions().taken(kDma1),
            bench.chip.adc1.conversions());
  EXPECT_EQ(bench.chip.adc1.overruns(), 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StepAfter,
    ::testing::Values(
        Prelude{"odd regulation", "press regul; wait 37ms; press regul"},
        Prelude{"even regulation", "press regul; wait 38ms; press regul"},
        Prelude{"regulation still running", "press regul; wait 25ms"},
        Prelude{"interrupted step", "press up; wait 20ms; press up; wait 50ms"},
        Prelude{"two step tests",
                "press up; wait 20ms; press up; until state=3; wait 5ms"},
        Prelude{"interrupted harmonic test",
                "press down; wait 20ms; press down; wait 30ms"}),
    [](const ::testing::TestParamInfo<Prelude> &info) {
      std::string n = info.param.what;
      for (char &c : n) {
        c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      }
      return n;
    });

// An armed state with the tick still running converts nothing.
TEST(StepResponse, ArmedStateWithTheTickRunningIsIdle) {
  sim::Bench bench;
  std::uint64_t conversions_at_arming = 0, ticks_at_arming = 0;
  int probe_edges = 0;
  bool armed = false;
  bench.machine().on_exception_return([&](int e) {
    if (e == kExti0 && etat == 1) {
      armed = true;
      conversions_at_arming = bench.chip.adc1.conversions();
      ticks_at_arming = bench.machine().exceptions().taken(kTim2);
    }
  });
  bench.chip.gpioc.on_change(
      [&](int pin, bool) { probe_edges += armed && pin == 6; });
  const auto r = run_for(
      bench, 0, "wait 10ms; press regul; wait 20ms; press up; wait 30ms");
  ASSERT_TRUE(r.ok()) << r.detail;
  ASSERT_TRUE(armed);
  EXPECT_EQ(etat, 1);
  EXPECT_GE(bench.machine().exceptions().taken(kTim2) - ticks_at_arming, 29U);
  EXPECT_EQ(bench.chip.adc1.conversions(), conversions_at_arming);
  EXPECT_EQ(probe_edges, 0);
  EXPECT_TRUE(bench.chip.gpioc.level(6));
}

// The DMA handler of a sampling tick finds that tick's own sample.
struct OwnSample {
  sim::Bench *bench = nullptr;
  int state = 0;
  std::uint32_t last_item = 0;
  std::uint64_t conversion_ticks = 0;
  std::uint64_t entries = 0;
  std::uint64_t stale = 0;
};
OwnSample g_own;

void dma_probe() {
  if (etat == g_own.state) {
    ++g_own.entries;
    if (Vitesse[0] != g_own.last_item ||
        g_own.bench->chip.adc1.conversions() != g_own.conversion_ticks) {
      ++g_own.stale;
    }
  }
  DMA1_Channel1_IRQHandler();
}

struct SampledState {
  int state;
  const char *script; // 100 ms in the state
};

class SampleOfTheSameTick : public ::testing::TestWithParam<SampledState> {};

// Names a case by its first field in test listings.
void PrintTo(const SampledState &c, std::ostream *os) {
  *os << "state " << c.state;
}

TEST_P(SampleOfTheSameTick, ReachesTheDmaHandler) {
  sim::Bench bench;
  g_own = OwnSample{};
  g_own.bench = &bench;
  g_own.state = GetParam().state;
  bench.motor.set_model(sim::make_motor("first-order:K=30,tau=40ms"));
  bench.motor.set_noise(20.0, 3); // every sample differs from the last
  bench.chip.dma1.on_transfer(
      [](int, const volatile void *, std::uint32_t v) { g_own.last_item = v; });
  bench.machine().on_exception_return([](int e) {
    if (e == kTim2 && etat == g_own.state) {
      ++g_own.conversion_ticks;
    }
  });
  bench.machine().exceptions().override_vector(kDma1, dma_probe);
  const auto r =
      run_for(bench, 0, std::string("wait 10ms; ") + GetParam().script);
  ASSERT_TRUE(r.ok()) << r.detail;
  EXPECT_GE(g_own.entries, 99U);
  EXPECT_EQ(g_own.entries, g_own.conversion_ticks);
  EXPECT_EQ(g_own.stale, 0U);
}

// The harmonic test (state 5) takes its row here with its tick branch.
INSTANTIATE_TEST_SUITE_P(Table, SampleOfTheSameTick,
                         ::testing::Values(SampledState{
                             7, "press regul; wait 100ms"}));

} // namespace
