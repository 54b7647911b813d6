// The harmonic test: excitation, measurement windows, synchronous detection
// and the run from arming to the report, on the simulated bench.
#include <cmath>
#include <complex>
#include <deque>
#include <numbers>
#include <string>
#include <vector>

#include "bench/oled_view.h"
#include "bench_fixture.h"
#include "core/state_archive.h"
#include "stm32f3xx_it.h"
#include "tim.h"

namespace {

using namespace testing_bench;

constexpr int kTim2 = 16 + 28;
constexpr int kTicksPerRun = 153017;

// What one tick of the harmonic test did, seen from outside the handler.
struct Tick {
  int cf_before;
  bool converted; // a conversion was started
  std::uint32_t duty;
  std::uint32_t count_before; // samples in the sums when the tick began
  bool closed;                // the frequency closed in this tick
  float asin_after;
  std::uint8_t leds; // lit once the tick is done
};

struct Recorder {
  sim::Bench *bench = nullptr;
  std::vector<Tick> ticks;
  // DMA transfers so far: a tick's conversion lands before the next tick.
  std::uint64_t transfers = 0;
  std::uint64_t transfers_at_tick = 0;
  // Jumps the first frequency of a run to this index (-1: no jump).
  int start_at = -1;
};
Recorder g_rec;

void recording_tick() {
  if (etat != 5) {
    TIM2_IRQHandler();
    return;
  }
  if (g_rec.start_at >= 0 && cf == 0 && compteur_Acq == 0) {
    cf = g_rec.start_at;
  }
  if (!g_rec.ticks.empty()) {
    g_rec.ticks.back().converted = g_rec.transfers != g_rec.transfers_at_tick;
  }
  g_rec.transfers_at_tick = g_rec.transfers;
  Tick t{};
  t.cf_before = cf;
  t.count_before = count_it;
  TIM2_IRQHandler();
  t.duty = g_rec.bench->chip.tim17.ccr1();
  t.closed = cf != t.cf_before;
  t.asin_after = Asin;
  t.leds = g_rec.bench->leds.pattern();
  g_rec.ticks.push_back(t);
}

void record_ticks(sim::Bench &bench, int start_at = -1) {
  g_rec = Recorder{};
  g_rec.bench = &bench;
  g_rec.start_at = start_at;
  bench.machine().exceptions().override_vector(kTim2, recording_tick);
  bench.chip.dma1.on_transfer(
      [](int, const volatile void *, std::uint32_t) { ++g_rec.transfers; });
}

// The duty on the armature, delayed and scaled: a plant with a known
// frequency response (sensor = offset + gain x (duty % - 60) at t - delay).
// Half a tick more, so that a sample never sees the duty written in its own
// tick, however long the tick handler took before the conversion: the one
// tick between a duty and its sample is then exact.
class DelayedDuty : public sim::MotorModel {
public:
  DelayedDuty(sim::Time delay, double gain, double offset)
      : delay_(delay + sim::kMillisecond / 2), gain_(gain), offset_(offset) {}
  void reset() override {
    now_ = 0;
    history_.clear();
  }
  void advance(sim::Time dt, double duty, int direction) override {
    const double applied = direction != 0 ? duty : 0.0;
    if (history_.empty() || history_.back().second != applied) {
      history_.emplace_back(now_, applied);
    }
    now_ += dt;
    while (history_.size() > 1 &&
           history_[1].first + delay_ + sim::kSecond < now_) {
      history_.pop_front();
    }
  }
  double sensor_counts() const override {
    double duty = 0.6;
    for (auto it = history_.rbegin(); it != history_.rend(); ++it) {
      if (it->first + delay_ <= now_) {
        duty = it->second;
        break;
      }
    }
    return offset_ + gain_ * (100.0 * duty - 60.0);
  }
  std::string describe() const override {
    return "delayed duty";
  }
  void archive_state(sim::StateArchive &a) override {
    a(now_, history_);
  }

private:
  sim::Time delay_;
  double gain_;
  double offset_;
  sim::Time now_ = 0;
  std::deque<std::pair<sim::Time, double>> history_;
};

const char *const kStart = "wait 500ms; press down; wait 50ms; press down";

// Exact response of the sampled first-order plant: the duty applied at tick
// n first shows in the sample of tick n + 1.
std::complex<double> first_order(double F, double K, double tau_ms) {
  const double a = std::exp(-1.0 / tau_ms);
  const double w = 6.283054 * F * 1e-3;
  const std::complex<double> z = std::polar(1.0, -w);
  return (1.0 - a) * K * z / (1.0 - a * z);
}

double gain_db(std::complex<double> h) {
  return 20.0 * std::log10(std::abs(h));
}
double phase_deg(std::complex<double> h) {
  return std::arg(h) * 180.0 / std::numbers::pi;
}

// ------------------------------------------------------------- windows

struct Window {
  int index;       // into f
  int settle_last; // last tick without a conversion
  int ticks;       // ticks of the frequency, the closing one included
};

class Windows : public ::testing::TestWithParam<Window> {};

// Names a case by its first field in test listings.
void PrintTo(const Window &c, std::ostream *os) {
  *os << "index " << c.index;
}

// Conversions run from the first tick past the settling limit to the tick
// before the close; the close divides the frequency's own samples only.
TEST_P(Windows, SampleTheirOwnPeriodsOnly) {
  const Window w = GetParam();
  sim::Bench bench;
  bench.motor.set_model(sim::make_motor("first-order:K=30,tau=40ms"));
  record_ticks(bench, w.index);
  const double seconds = w.ticks / 1000.0 + 0.7;
  const auto r =
      run_for(bench, 0,
              std::string(kStart) + "; wait " +
                  std::to_string(static_cast<int>(seconds * 1000)) + "ms");
  ASSERT_TRUE(r.ok()) << r.detail;

  std::vector<Tick> mine;
  for (const Tick &t : g_rec.ticks) {
    if (t.cf_before == w.index) {
      mine.push_back(t);
    }
  }
  ASSERT_EQ(mine.size(), static_cast<std::size_t>(w.ticks));
  EXPECT_EQ(mine.front().duty, 100U);
  // The bar fills over the frequency: dark at its first tick, full at its
  // close, never going back.
  EXPECT_EQ(mine.front().leds, 0x00U);
  EXPECT_EQ(mine.back().leds, 0xFFU);
  for (std::size_t i = 1; i < mine.size(); ++i) {
    EXPECT_GE(mine[i].leds, mine[i - 1].leds) << "tick " << i + 1;
  }
  int first_conversion = 0;
  int last_conversion = 0;
  int conversions = 0;
  for (std::size_t i = 0; i < mine.size(); ++i) {
    const int k = static_cast<int>(i) + 1;
    const Tick &t = mine[i];
    EXPECT_GE(t.duty, 20U);
    EXPECT_LE(t.duty, 100U);
    if (t.converted) {
      ++conversions;
      last_conversion = k;
      if (first_conversion == 0) {
        first_conversion = k;
      }
    }
    EXPECT_EQ(t.closed, k == w.ticks) << "tick " << k;
  }
  EXPECT_EQ(first_conversion, w.settle_last + 1);
  EXPECT_EQ(last_conversion, w.ticks - 1);
  EXPECT_EQ(conversions, w.ticks - 1 - w.settle_last);
  // Every conversion was summed before the close, and nothing else.
  EXPECT_EQ(mine.back().count_before,
            static_cast<std::uint32_t>(w.ticks - 1 - w.settle_last));
  // The next frequency opens with empty sums.
  if (w.index + 1 < Nb_freq) {
    for (const Tick &t : g_rec.ticks) {
      if (t.cf_before == w.index + 1) {
        EXPECT_EQ(t.count_before, 0U);
        break;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Frequencies, Windows,
                         ::testing::Values(Window{14, 80, 201},
                                           Window{0, 20000, 50001}),
                         [](const ::testing::TestParamInfo<Window> &info) {
                           return info.param.index == 0 ? "f0_2Hz" : "f50Hz";
                         });

// The excitation tick by tick: 60 % plus 40 times the cosine of the tick's
// phase, rounded to the nearest duty (halves away from zero), over a whole
// frequency, its close and the start of the next.
TEST(Excitation, DutyIsTheRoundedCosineOfEveryTick) {
  sim::Bench bench;
  bench.motor.set_model(sim::make_motor("first-order:K=30,tau=40ms"));
  record_ticks(bench, 10);
  const auto r = run_for(bench, 0, std::string(kStart) + "; wait 1300ms");
  ASSERT_TRUE(r.ok()) << r.detail;
  ASSERT_GT(g_rec.ticks.size(), 1200U);
  int n = 0;
  int cf_seen = g_rec.ticks.front().cf_before;
  int rounding_matters = 0;
  for (std::size_t i = 0; i < g_rec.ticks.size(); ++i) {
    const Tick &t = g_rec.ticks[i];
    if (t.cf_before != cf_seen) {
      cf_seen = t.cf_before;
      n = 0;
    }
    const float F = f[t.cf_before];
    const float c = cosf(((F * 6.283054f) * static_cast<float>(n)) / 1000.0f);
    const float scaled = c * static_cast<float>(AmpCos);
    const auto expected =
        static_cast<std::uint32_t>(60.0 + static_cast<double>(roundf(scaled)));
    ASSERT_EQ(t.duty, expected)
        << "frequency " << t.cf_before << ", tick n = " << n
        << ", 40 cos = " << scaled;
    rounding_matters += static_cast<std::uint32_t>(
                            60.0 + static_cast<double>(scaled)) != expected
                            ? 1
                            : 0;
    ++n;
  }
  EXPECT_GT(rounding_matters, 300) << "ticks where truncation would differ";
  EXPECT_EQ(g_rec.ticks.back().cf_before, 11) << "into the next frequency";
}

// What the operator reads during a real run: the frequency being measured,
// then the gain and phase of the one just closed.
TEST(HarmonicScreens, FollowTheRun) {
  sim::Bench bench;
  bench.motor.set_model(sim::make_motor("first-order:K=30,tau=40ms"));
  std::array<std::string, 4> early;
  std::array<std::string, 4> after_first;
  // Armed once the operator loop runs (its state 4 screen clears line 3),
  // started at 1.1 s; the first frequency lasts 50.001 s.
  sim::Timer at_start(bench.machine().scheduler(),
                      [&] { early = sim::read_oled_lines(bench.oled); });
  sim::Timer after_close(bench.machine().scheduler(), [&] {
    after_first = sim::read_oled_lines(bench.oled);
  });
  bench.add_power_up([&] {
    at_start.arm_at(2500 * kMillisecond);
    after_close.arm_at(51700 * kMillisecond);
  });
  const auto r = run_for(bench, 0,
                         "wait 800ms; press down; wait 300ms; press down; "
                         "wait 51s");
  ASSERT_TRUE(r.ok()) << r.detail;

  EXPECT_EQ(early[1], "Patientez ...");
  EXPECT_EQ(early[2], "f = 0.20 Hz");
  EXPECT_EQ(early[3], "");
  // Line 0: samples in the sums / ticks into the frequency (still settling).
  EXPECT_EQ(early[0].substr(0, 4), "0 / ");
  EXPECT_EQ(after_first[2], "f = 0.30 Hz");
  char want[40];
  std::snprintf(want, sizeof want, "G=%2.1f,Ph=%2.1f",
                static_cast<double>(G[0]), static_cast<double>(phase[0]));
  EXPECT_EQ(after_first[3], want);
  EXPECT_EQ(after_first[3], "G=29.5,Ph=-2.9");
}

// ----------------------------------------------------- synthetic plants

struct Synthetic {
  const char *name;
  double lag_periods; // delay of the response, in excitation periods
  double gain;        // counts per duty percent
  double want_db;
};

class SyntheticPlant : public ::testing::TestWithParam<Synthetic> {};

// Names a case by its first field in test listings.
void PrintTo(const Synthetic &c, std::ostream *os) {
  *os << '"' << c.name << '"';
}

// A plant of known gain and delay: the detection gives 20 log10(gain) and
// the phase of the delay (plus the one tick between a duty and its sample).
TEST_P(SyntheticPlant, GivesItsGainAndPhase) {
  const Synthetic s = GetParam();
  const int index = 8; // 4.69 Hz: a short frequency with many samples
  const double F = f[index];
  const double period_ms = 1000.0 / F;
  // Whole ticks: the duty changes once per tick, so a finer delay would
  // only shift which tick's duty a sample sees.
  const double delay_ms = std::round(s.lag_periods * period_ms);
  const auto delay = static_cast<sim::Time>(delay_ms) * kMillisecond;
  sim::Bench bench;
  bench.motor.set_model(std::make_unique<DelayedDuty>(delay, s.gain, 2000.0));
  record_ticks(bench, index);
  const auto r = run_for(bench, 0, std::string(kStart) + "; wait 2800ms");
  ASSERT_TRUE(r.ok()) << r.detail;
  ASSERT_GT(cf, index) << "the frequency did not close";

  const double lag_ms = delay_ms + 1.0;
  const double want_phase = -360.0 * F * lag_ms / 1000.0;
  EXPECT_NEAR(G[index], s.want_db, 0.05);
  EXPECT_NEAR(phase[index], want_phase, 0.3);
  for (const Tick &t : g_rec.ticks) {
    if (t.closed && t.cf_before == index && s.lag_periods > 0.1) {
      EXPECT_GT(t.asin_after, 0.0f) << "a lagging response has Asin > 0";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Responses, SyntheticPlant,
    ::testing::Values(Synthetic{"in_phase_0dB", 0.0, 1.0, 0.0},
                      Synthetic{"quarter_period_lag", 0.25, 1.0, 0.0},
                      Synthetic{"gain_10", 0.0, 10.0, 20.0}),
    [](const ::testing::TestParamInfo<Synthetic> &info) {
      return info.param.name;
    });

// -------------------------------------------------------- full runs

struct RunValues {
  std::vector<float> gain, ph;
};

RunValues current_values() {
  RunValues v;
  for (int k = 0; k < Nb_freq; ++k) {
    v.gain.push_back(static_cast<float>(G[k]));
    v.ph.push_back(static_cast<float>(phase[k]));
  }
  return v;
}

// Several runs on one bench, each one's values taken as it ends.
struct Runs {
  std::vector<RunValues> values;
  std::vector<int> ticks; // ticks in state 5, the stopping tick included
  std::string serial;
  sim::RunResult result;
  std::uint8_t leds_at_end = 0xAA;
};

Runs g_runs;
int g_ticks_in_run = 0;

void counting_tick() {
  if (etat == 5) {
    ++g_ticks_in_run;
  }
  TIM2_IRQHandler();
  if (etat == 6 && g_ticks_in_run > 0) {
    g_runs.values.push_back(current_values());
    g_runs.ticks.push_back(g_ticks_in_run);
    g_ticks_in_run = 0;
  }
}

Runs run_harmonic(const std::string &script, const std::string &motor) {
  g_runs = Runs{};
  g_ticks_in_run = 0;
  sim::Bench bench;
  bench.motor.set_model(sim::make_motor(motor));
  bench.machine().exceptions().override_vector(kTim2, counting_tick);
  g_runs.result = run_for(bench, 0, script);
  g_runs.serial = bench.terminal.text();
  g_runs.leds_at_end = bench.leds.pattern();
  return g_runs;
}

const char *const kRun =
    "press down; wait 50ms; press down; until state=6 timeout 200s; "
    "wait 200ms";

// The values of a run compared with the exact response of the plant. The
// tolerance is that of a detection holding its own samples only: the sample
// of each closing tick carried into the next frequency's sums shifts the
// 50 Hz phase by about 18 degrees.
void expect_plant(const RunValues &v, double K, double tau_ms, double db,
                  double deg) {
  for (int k = 0; k < Nb_freq; ++k) {
    const auto h = first_order(f[k], K, tau_ms);
    EXPECT_NEAR(v.gain[static_cast<std::size_t>(k)], gain_db(h), db)
        << "f = " << f[k];
    EXPECT_NEAR(v.ph[static_cast<std::size_t>(k)], phase_deg(h), deg)
        << "f = " << f[k];
  }
}

void expect_same(const RunValues &a, const RunValues &b) {
  for (std::size_t k = 0; k < a.gain.size(); ++k) {
    EXPECT_NEAR(a.gain[k], b.gain[k], 0.02) << "f = " << f[k];
    EXPECT_NEAR(a.ph[k], b.ph[k], 0.2) << "f = " << f[k];
  }
}

// Count the values of one vector of the report.
std::size_t values_in(const std::string &log, const std::string &name) {
  const auto at = log.find(name + " = [");
  if (at == std::string::npos) {
    return 0;
  }
  const auto end = log.find(']', at);
  std::size_t n = 1;
  for (auto i = at; i < end; ++i) {
    n += log[i] == ',' ? 1 : 0;
  }
  return n;
}

TEST(HarmonicRun, FromPowerUpMeasuresThePlantAndRepeats) {
  const Runs runs =
      run_harmonic(std::string("wait 500ms; ") + kRun + "; " + kRun,
                   "first-order:K=30,tau=40ms");
  ASSERT_TRUE(runs.result.ok()) << runs.result.detail;
  ASSERT_EQ(runs.values.size(), 2U);
  EXPECT_EQ(runs.ticks[0], kTicksPerRun);
  EXPECT_EQ(runs.ticks[1], kTicksPerRun);
  expect_plant(runs.values[0], 30.0, 40.0, 0.1, 1.5);
  expect_same(runs.values[0], runs.values[1]);

  EXPECT_EQ(etat, 6);
  EXPECT_EQ(g_runs.leds_at_end, 0x00U);
  for (int k = 15; k < 30; ++k) {
    EXPECT_EQ(G[k], 0.0f);
    EXPECT_EQ(phase[k], 0.0f);
  }
  // Two reports, each with 15 values per vector.
  const auto second = runs.serial.rfind("% Reponse harmonique");
  ASSERT_NE(second, runs.serial.find("% Reponse harmonique"));
  const std::string last = runs.serial.substr(second);
  EXPECT_EQ(values_in(last, "F"), 15U);
  EXPECT_EQ(values_in(last, "Gain"), 15U);
  EXPECT_EQ(values_in(last, "Phase"), 15U);
}

struct Before {
  const char *name;
  const char *script;
};

class HarmonicAfter : public ::testing::TestWithParam<Before> {};

// Names a case by its first field in test listings.
void PrintTo(const Before &c, std::ostream *os) {
  *os << '"' << c.name << '"';
}

// Whatever ran before, a run starts from empty sums.
TEST_P(HarmonicAfter, MeasuresAsFromPowerUp) {
  const Runs runs = run_harmonic(std::string("wait 500ms; ") +
                                     GetParam().script + "; " + kRun,
                                 "first-order:K=30,tau=20ms");
  ASSERT_TRUE(runs.result.ok()) << runs.result.detail;
  ASSERT_FALSE(runs.values.empty());
  expect_plant(runs.values.back(), 30.0, 20.0, 0.1, 1.5);
}

INSTANTIATE_TEST_SUITE_P(
    Preludes, HarmonicAfter,
    ::testing::Values(
        Before{"interrupted_run",
               "press down; wait 50ms; press down; wait 25s; press regul; "
               "wait 300ms"},
        Before{"interrupted_by_its_own_button",
               "press down; wait 50ms; press down; wait 2s"},
        Before{"regulation", "press regul; wait 1500ms"}),
    [](const ::testing::TestParamInfo<Before> &info) {
      return info.param.name;
    });

} // namespace
