// The speed regulator: the law sample by sample against a reference, its
// windup and the state it carries between runs, the trace line and the
// bargraph, end to end on the two motors and beside a step report.
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_fixture.h"
#include "core/state_archive.h"
#include "serial_fixture.h"
#include "stm32f3xx_it.h"
#include "tim.h"
#include "usart.h"

namespace {

using namespace testing_bench;
using testing_serial::is_trace_line;
using testing_serial::step_pieces;

constexpr int kDma1 = sim::exception_of(DMA1_Channel1_IRQn);
constexpr int kTim2 = sim::exception_of(TIM2_IRQn);
constexpr std::size_t kBannerSize = 129;
const char *const kFirstOrder = "first-order:K=30,tau=40ms";

// A speed sensor reading what the test chooses, asked once per conversion.
class ChosenSensor : public sim::MotorModel {
public:
  // Called with the number of conversions before this one.
  explicit ChosenSensor(std::function<double(std::size_t)> counts)
      : counts_(std::move(counts)) {}
  void reset() override {}
  void advance(sim::Time, double, int) override {}
  double sensor_counts() const override {
    const double c = counts_(asked_);
    asked_ = asked_ + 1;
    return c;
  }
  std::string describe() const override {
    return "chosen by the test";
  }
  void archive_state(sim::StateArchive &a) override {
    a(asked_);
  }

private:
  std::function<double(std::size_t)> counts_;
  mutable std::size_t asked_ = 0;
};

void use_sequence(sim::Bench &bench, std::vector<uint16_t> seq,
                  uint16_t after = 1500) {
  bench.motor.set_model(std::make_unique<ChosenSensor>(
      [seq = std::move(seq), after](std::size_t k) {
        return static_cast<double>(k < seq.size() ? seq[k] : after);
      }));
}

// The law written out again, each single-precision step in its own
// statement; the duty from the truncated value in double.
class ReferenceLaw {
public:
  int step(uint16_t meas) {
    const int e1 = err_;
    err_ = 1500 - static_cast<int>(meas);
    const float previous = static_cast<float>(e1) * -0.0847f;
    const float current = static_cast<float>(err_) * 0.087f;
    const float increment = previous + current;
    commande_ = commande_ + increment;
    const double t = std::trunc(static_cast<double>(commande_));
    return t <= 0.0 ? 0 : (t >= 100.0 ? 100 : static_cast<int>(t));
  }
  float commande() const {
    return commande_;
  }

private:
  int err_ = 0;
  float commande_ = 0.0f;
};

std::string trace_line(int duty, unsigned meas) {
  char b[16];
  std::snprintf(b, sizeof b, "%03d, %04u\r\n", duty, meas);
  return b;
}

// LEDs lit for a duty, as the bargraph's ranges give them.
unsigned leds_lit(int duty) {
  struct Range {
    int last;
    unsigned lit;
  };
  constexpr Range kRanges[] = {{12, 0}, {24, 1}, {37, 2}, {49, 3}, {62, 4},
                               {74, 5}, {87, 6}, {99, 7}, {100, 8}};
  for (const Range &r : kRanges) {
    if (duty <= r.last) {
      return r.lit;
    }
  }
  return 99;
}

uint8_t lowest(unsigned n) {
  return static_cast<uint8_t>((1U << n) - 1U);
}

// Every sample the handler processed in state 7, as it left it.
struct Sample {
  uint16_t meas;
  uint32_t duty;
  uint8_t leds;
  bool refused;
  sim::Time at;      // the handler's return
  sim::Time at_tick; // the return of the tick handler that started it
};

class SampleLog {
public:
  explicit SampleLog(sim::Bench &bench) : bench_(bench) {
    bench.add_power_up([this] {
      samples.clear();
      refused_ = 0;
    });
    bench.machine().on_exception_return([this](int e) {
      if (e == kTim2) {
        tick_ = bench_.now();
      }
      if (e != kDma1 || etat != 7) {
        return;
      }
      const bool refused = huart2.TxRefusedCount != refused_;
      refused_ = huart2.TxRefusedCount;
      samples.push_back({Vitesse[0], bench_.chip.tim17.ccr1(),
                         bench_.leds.pattern(), refused, bench_.now(), tick_});
    });
  }
  std::vector<Sample> samples;

private:
  sim::Bench &bench_;
  uint32_t refused_ = 0;
  sim::Time tick_ = 0;
};

// Duty and LEDs of every sample against the reference law fed with the
// same samples; stops at the first difference.
void expect_law(const std::vector<Sample> &samples, ReferenceLaw &law,
                std::size_t from = 0) {
  for (std::size_t i = from; i < samples.size(); ++i) {
    const Sample &s = samples[i];
    const int duty = law.step(s.meas);
    ASSERT_EQ(s.duty, static_cast<uint32_t>(duty))
        << "sample " << i << " (" << s.meas << ", commande " << law.commande()
        << ")";
    ASSERT_EQ(s.leds, lowest(leds_lit(duty))) << "sample " << i;
  }
}

// What the terminal received after the banner.
std::string after_banner(const sim::Bench &bench) {
  const std::string text = bench.terminal.text();
  return text.size() < kBannerSize ? "" : text.substr(kBannerSize);
}

std::string lines_of(const std::vector<Sample> &samples) {
  std::string s;
  for (const Sample &x : samples) {
    if (!x.refused) {
      s += trace_line(static_cast<int>(x.duty), x.meas);
    }
  }
  return s;
}

// Past the start-up (display, LED chase, banner: about 0.6 s).
const char *const kStartRegulation = "wait 800ms; press regul; ";

// ------------------------------------------------------------ the law

// Short runs from power-up with the numbers worked out by hand.
TEST(Regulator, WorkedNumbersFromPowerUp) {
  struct Case {
    const char *what;
    std::vector<uint16_t> samples;
    int duty;
    const char *line;
  };
  std::vector<uint16_t> below_52(20, 4086);
  below_52.push_back(52);
  const Case cases[] = {
      // error 1500: commande 130.5
      {"first sample at rest", {0}, 100, "100, 0000\r\n"},
      // 130.5 - 0.0847 x 1500 = 3.45
      {"then at the set-point", {0, 1500}, 3, "003, 1500\r\n"},
      // no error now or before: unchanged
      {"twice at the set-point", {0, 1500, 1500}, 3, "003, 1500\r\n"},
      {"above the set-point", {4095}, 0, "000, 4095\r\n"},
      // 20 samples above bring commande near -119; 52 adds 125.98
      {"duty 7 with sample 52", below_52, 7, "007, 0052\r\n"},
      // The order of the single-precision steps shows in the truncation:
      // 1000 x 0.087f is 87 exactly, in double just below;
      {"single precision", {500}, 87, "087, 0500\r\n"},
      // adding each product to commande in turn would give 89;
      {"increment formed first", {1638, 2762, 440}, 88, "088, 0440\r\n"},
      // a fused multiply-add would give 33.
      {"products rounded", {1474, 2001, 465, 1124}, 34, "034, 1124\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim::Bench bench;
    use_sequence(bench, c.samples);
    SampleLog log(bench);
    const auto n = static_cast<long>(c.samples.size());
    const auto r = run_for(bench, 0,
                           std::string(kStartRegulation) + "wait " +
                               std::to_string(1000 * (n - 1) + 900) + "us");
    ASSERT_TRUE(r.ok()) << r.detail;
    ASSERT_EQ(log.samples.size(), c.samples.size());
    const Sample &last = log.samples.back();
    EXPECT_EQ(last.duty, static_cast<uint32_t>(c.duty));
    EXPECT_EQ(bench.chip.tim17.ccr1(), static_cast<uint32_t>(c.duty));
    const std::string text = after_banner(bench);
    ASSERT_EQ(text.size(), 11U * c.samples.size());
    EXPECT_EQ(text.substr(text.size() - 11), c.line);
    EXPECT_EQ(last.leds, lowest(leds_lit(c.duty)));
  }
}

// Samples chosen to cross every duty both ways, to saturate at both limits
// and to wander at random around the set-point and over the whole range.
std::vector<uint16_t> wandering_samples(unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint16_t> v;
  auto hold = [&v](uint16_t value, int n) {
    v.insert(v.end(), static_cast<std::size_t>(n), value);
  };
  // Slow ramps: 0.0023 x 300 = 0.69 per sample passes every whole duty.
  hold(4095, 5);
  hold(1200, 300);
  hold(1800, 400);
  std::uniform_int_distribution<int> length(1, 60);
  std::uniform_int_distribution<int> kind(0, 3);
  std::uniform_int_distribution<int> near(1450, 1550);
  std::uniform_int_distribution<int> any(0, 4095);
  while (v.size() < 2000) {
    const int n = length(rng);
    switch (kind(rng)) {
    case 0:
      hold(0, n);
      break;
    case 1:
      hold(4095, n);
      break;
    case 2:
      for (int i = 0; i < n; ++i) {
        v.push_back(static_cast<uint16_t>(near(rng)));
      }
      break;
    default:
      for (int i = 0; i < n; ++i) {
        v.push_back(static_cast<uint16_t>(any(rng)));
      }
      break;
    }
  }
  v.resize(2000);
  return v;
}

TEST(Regulator, FollowsTheLawSampleBySample) {
  sim::Bench bench;
  const std::vector<uint16_t> seq = wandering_samples(8);
  use_sequence(bench, seq);
  SampleLog log(bench);
  const auto r =
      run_for(bench, 0, std::string(kStartRegulation) + "wait 1999900us");
  ASSERT_TRUE(r.ok()) << r.detail;
  ASSERT_EQ(log.samples.size(), seq.size());
  for (std::size_t i = 0; i < seq.size(); ++i) {
    ASSERT_EQ(log.samples[i].meas, seq[i]) << "sample " << i;
  }
  ReferenceLaw law;
  expect_law(log.samples, law);
  std::vector<bool> seen(101);
  for (const Sample &s : log.samples) {
    seen[s.duty] = true;
  }
  for (int d = 0; d <= 100; ++d) {
    EXPECT_TRUE(seen[static_cast<std::size_t>(d)]) << "duty " << d;
  }
  EXPECT_EQ(after_banner(bench), lines_of(log.samples));
  EXPECT_EQ(bench.sample_probe.trace_lines_sent(), seq.size());
  EXPECT_EQ(bench.sample_probe.trace_lines_refused(), 0U);
}

// Above the set-point the duty stays 0 while the accumulator keeps falling;
// back below it, the duty stays 0 until that has been worked off.
TEST(Regulator, WindsUpBelowZeroAndMustUnwind) {
  sim::Bench bench;
  std::vector<uint16_t> seq(5, 1500);
  seq.insert(seq.end(), 300, 4095);
  seq.insert(seq.end(), 700, 0);
  use_sequence(bench, seq);
  SampleLog log(bench);
  const auto r =
      run_for(bench, 0, std::string(kStartRegulation) + "wait 1004900us");
  ASSERT_TRUE(r.ok()) << r.detail;
  ASSERT_EQ(log.samples.size(), seq.size());
  ReferenceLaw law;
  expect_law(log.samples, law);
  for (std::size_t i = 0; i < 305; ++i) {
    ASSERT_EQ(log.samples[i].duty, 0U) << "sample " << i;
  }
  std::size_t zero_after = 0;
  while (305 + zero_after < seq.size() &&
         log.samples[305 + zero_after].duty == 0U) {
    ++zero_after;
  }
  // A limited accumulator would be at 100 % on the first sample below: its
  // increment there is 219.8 + 130.5.
  EXPECT_GT(zero_after, 400U);
  EXPECT_LT(zero_after, 700U) << "it does unwind";
}

// The accumulator and the last error survive a stop, a step test and a
// restart; only power-up clears them.
TEST(Regulator, CarriesItsStateOverRunsUntilPowerUp) {
  sim::Bench bench;
  int starts = 0; // regulation starts, over both power-ups
  bench.machine().on_exception_return([&starts](int e) {
    if (e == sim::exception_of(EXTI2_TSC_IRQn) && etat == 7) {
      ++starts;
    }
  });
  // Held at rest during the first run: 300 ms saturated at 100 %.
  bench.motor.set_model(std::make_unique<ChosenSensor>(
      [&starts](std::size_t) { return starts == 1 ? 0.0 : 1500.0; }));
  SampleLog log(bench);
  const auto r = run_for(bench, 0,
                         std::string(kStartRegulation) +
                             "wait 300ms; press regul; wait 20ms; "
                             "press up; wait 100ms; press up; "
                             "until state=3 timeout 1s; wait 200ms; "
                             "press regul; wait 50ms");
  ASSERT_TRUE(r.ok()) << r.detail;
  std::size_t first_run = 0;
  while (first_run < log.samples.size() && log.samples[first_run].meas == 0) {
    ++first_run;
  }
  ASSERT_GT(first_run, 290U);
  ASSERT_GT(log.samples.size(), first_run + 40);
  ReferenceLaw law;
  expect_law(log.samples, law);
  for (std::size_t i = first_run; i < log.samples.size(); ++i) {
    ASSERT_EQ(log.samples[i].duty, 100U) << "restarted at 100 %, sample " << i;
  }

  // From power-up the same reading at the set-point gives nothing.
  const auto again =
      run_for(bench, 0, std::string(kStartRegulation) + "wait 900us");
  ASSERT_TRUE(again.ok()) << again.detail;
  ASSERT_EQ(log.samples.size(), 1U);
  EXPECT_EQ(log.samples[0].duty, 0U);
  EXPECT_EQ(after_banner(bench), "000, 1500\r\n");
}

// ---------------------------------------------------------- end to end

class RegulationEndToEnd : public ::testing::TestWithParam<const char *> {};

TEST_P(RegulationEndToEnd, SettlesAtTheSetPointAndStopsWithTheButton) {
  sim::Bench bench;
  bench.motor.set_model(sim::make_motor(GetParam()));
  SampleLog log(bench);
  const auto r = run_for(bench, 0,
                         std::string(kStartRegulation) +
                             "wait 2s; press regul; wait 10ms");
  ASSERT_TRUE(r.ok()) << r.detail;

  const std::vector<Sample> &s = log.samples;
  ASSERT_GE(s.size(), 2000U);
  ASSERT_LE(s.size(), 2001U);
  EXPECT_EQ(bench.machine().exceptions().taken(kDma1), s.size());
  ReferenceLaw law;
  expect_law(s, law);
  // The line of each sample carries the duty it applied and its sample.
  EXPECT_EQ(after_banner(bench), lines_of(s));
  EXPECT_EQ(bench.sample_probe.trace_lines_sent(), s.size());
  EXPECT_EQ(bench.sample_probe.trace_lines_refused(), 0U);
  EXPECT_EQ(s[0].meas, 0U);
  EXPECT_EQ(s[0].duty, 100U);
  // The first tick comes with the press, the counter starting inside it.
  // Each sample is done about half-way through its tick (the line holds
  // the link 0.48 ms), leaving the rest to the operator loop.
  for (std::size_t i = 2; i < s.size(); ++i) {
    EXPECT_EQ(s[i].at - s[i - 1].at, kMillisecond) << "sample " << i;
  }
  for (std::size_t i = 0; i < s.size(); ++i) {
    ASSERT_LT(s[i].at - s[i].at_tick, 520 * kMicrosecond) << "sample " << i;
  }
  // The last second at the set-point, give or take a duty step's worth.
  double sum = 0;
  for (std::size_t i = s.size() - 1000; i < s.size(); ++i) {
    EXPECT_NEAR(s[i].meas, 1500.0, 30.0) << "sample " << i;
    sum += s[i].meas;
  }
  EXPECT_NEAR(sum / 1000.0, 1500.0, 3.0);

  EXPECT_EQ(bench.state(), 8);
  EXPECT_FALSE(bench.chip.tim17.output_enabled());
  EXPECT_EQ(bench.motor.direction(), 0);
  EXPECT_FALSE(bench.chip.tim2.running());
  EXPECT_EQ(bench.machine().exceptions().taken(kTim2), s.size());
  EXPECT_EQ(bench.leds.pattern(), 0U);
  const nlohmann::json j = bench.summary(r, 0.0);
  EXPECT_EQ(j["regulation"]["trace_lines_sent"], s.size());
  EXPECT_EQ(j["regulation"]["trace_lines_refused"], 0U);
}

INSTANTIATE_TEST_SUITE_P(Motors, RegulationEndToEnd,
                         ::testing::Values("", kFirstOrder),
                         [](const auto &info) {
                           return std::string(info.param).empty()
                                      ? std::string("DefaultMotor")
                                      : std::string("FirstOrder");
                         });

// Regulation started while the step report is on the wire: the report
// comes through whole, trace lines only between its pieces; the lines that
// met a piece are refused, their duty and LEDs applied all the same.
TEST(Regulator, StartedDuringAStepReport) {
  sim::Bench bench;
  bench.motor.set_model(sim::make_motor(kFirstOrder));
  SampleLog log(bench);
  std::vector<uint16_t> step(200);
  bench.machine().on_exception_return([&step](int e) {
    if (e == kTim2 && etat == 3 && compteur_Acq == 1) {
      for (std::size_t i = 0; i < 200; ++i) {
        step[i] = Vitesse[i];
      }
    }
  });
  // The regulation starts 10 ms into the report: its first three pieces
  // (6 ms) are out and the fourth, with Vitesse[0], formatted.
  sim::Timer start(bench.machine().scheduler(),
                   [&bench] { bench.buttons.press(sim::Button::Regul); });
  bench.terminal.on_byte([&](std::uint8_t) {
    if (bench.terminal.bytes().size() == kBannerSize + 1) {
      start.arm_in(10 * kMillisecond);
    }
  });
  const auto r = run_for(bench, 0,
                         "wait 800ms; press up; wait 300ms; press up; "
                         "until state=3 timeout 1s; until state=7 timeout 1s; "
                         "wait 200ms; press regul; wait 5ms");
  ASSERT_TRUE(r.ok()) << r.detail;
  const std::vector<std::string> pieces = step_pieces(step);
  const std::string text = after_banner(bench);
  std::size_t at = 0, piece = 0, between = 0;
  std::string traces;
  while (at < text.size()) {
    if (piece < pieces.size() &&
        text.compare(at, pieces[piece].size(), pieces[piece]) == 0) {
      at += pieces[piece].size();
      ++piece;
    } else if (is_trace_line(text, at)) {
      ASSERT_GT(piece, 0U) << "no trace line before the report";
      traces += text.substr(at, 11);
      between += piece < pieces.size() ? 1 : 0;
      at += 11;
    } else {
      FAIL() << "neither piece " << piece << " nor a trace line at byte " << at
             << ": \"" << text.substr(at, 40) << "\"";
    }
  }
  EXPECT_EQ(piece, pieces.size()) << "the whole report";
  EXPECT_EQ(traces, lines_of(log.samples));

  std::size_t refused = 0;
  for (const Sample &s : log.samples) {
    refused += s.refused ? 1 : 0;
  }
  EXPECT_GT(refused, 0U) << "the report was still on the wire";
  EXPECT_EQ(bench.sample_probe.trace_lines_refused(), refused);
  EXPECT_EQ(bench.sample_probe.trace_lines_sent(),
            log.samples.size() - refused);
  ReferenceLaw law;
  expect_law(log.samples, law);
  std::printf("[ note ] %zu samples, %zu lines refused, %zu between pieces\n",
              log.samples.size(), refused, between);
}

} // namespace
