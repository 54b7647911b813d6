// The speed regulation from power-up on each motor: rise time, overshoot,
// settling time and the spread of the samples once settled, and the share
// of each 1 ms tick the sample handler takes (the probe PC6 low).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench.h"

extern volatile std::uint16_t etat;
extern volatile std::uint16_t Vitesse[200];

namespace {

// External interrupts are numbered after the core's 16 system exceptions, so interrupt 11 is
// exception 27.
constexpr int kDmaException = 16 + 11;
constexpr double kSetPoint = 1500.0;
// 2 % of 1500 is 30 counts, so a sample counts as settled from 1470 to 1530 inclusive.
constexpr double kBand = 0.02 * kSetPoint;
// Samples per run: 3 s; the spread is taken over the last 2 s.
constexpr std::size_t kRun = 3000;
constexpr std::size_t kSteady = 2000;

struct Case {
  const char *motor;
  double noise;
};

const char *name(const Case &c) {
  return c.motor[0] != '\0' ? c.motor : "default (dc)";
}

// Runs one case on a fresh bench, so no state carries over from the previous motor, then derives
// each figure from the recorded samples and prints them. A failed or short run prints one line and
// no figures.
void measure(const Case &c) {
  sim::Bench bench;
  bench.motor.set_model(sim::make_motor(c.motor));
  if (c.noise > 0) {
    bench.motor.set_noise(c.noise, 1);
  }
  std::vector<double> v;
  v.reserve(kRun + 2);
  // Sampling on the handler's return reads the value as the handler leaves it. The test on etat
  // drops the samples from before the regulation.
  bench.machine().on_exception_return([&v](int e) {
    if (e == kDmaException && etat == 7) {
      v.push_back(Vitesse[0]);
    }
  });
  // Past the start-up (about 0.6 s); the samples are 1 ms apart.
  const auto t0 = std::chrono::steady_clock::now();
  // The two waits add up to 2999.9 ms, just short of the 3000th tick boundary.
  const sim::RunResult r =
      bench.run(sim::parse_script("wait 800ms; press regul; wait " +
                                  std::to_string(kRun - 1) + "ms; wait 900us"));
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
          .count();
  if (!r.ok() || v.size() < kRun) {
    std::printf("%s: run failed (%s), %zu samples\n", name(c), r.detail.c_str(),
                v.size());
    return;
  }
  // Drops any surplus sample, so that the index is the time in ms since the first sample and the
  // last 2 s start at index 1000.
  v.resize(kRun);

  // Gives the index of the first sample at or above the level, hence a time in ms, or -1 if none
  // reaches it.
  auto first_at_least = [&v](double level) -> long {
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i] >= level) {
        return static_cast<long>(i);
      }
    }
    return -1;
  };
  // The rise is timed between 150 and 1350 counts.
  const long t10 = first_at_least(0.1 * kSetPoint);
  const long t90 = first_at_least(0.9 * kSetPoint);
  const double peak = *std::max_element(v.begin(), v.end());
  // Ends one past the last sample outside the band: if that is index 119, settling takes 120 ms. A
  // later excursion moves it on; 0 means the speed never left the band, 3000 that it was still
  // outside at the end.
  long settle = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (std::fabs(v[i] - kSetPoint) > kBand) {
      settle = static_cast<long>(i) + 1;
    }
  }
  const auto steady = std::vector<double>(v.end() - kSteady, v.end());
  const auto [lo, hi] = std::minmax_element(steady.begin(), steady.end());
  double sum = 0;
  for (double x : steady) {
    sum += x;
  }
  const double mean = sum / static_cast<double>(steady.size());
  double var = 0;
  for (double x : steady) {
    var += (x - mean) * (x - mean);
  }
  // Divides by the number of samples, not by one less: this is the spread of these 2000 samples
  // themselves.
  const double sd = std::sqrt(var / static_cast<double>(steady.size()));

  const sim::SampleProbe &p = bench.sample_probe;
  // Average length of one low pulse, converted from simulation time to microseconds.
  const double low_mean_us = static_cast<double>(p.low_total()) /
                             static_cast<double>(p.pulses()) /
                             sim::kMicrosecond;
  const double low_max_us =
      static_cast<double>(p.low_max()) / sim::kMicrosecond;

  std::printf("motor %s, sensor noise %.0f counts RMS\n", name(c), c.noise);
  std::printf("  rise time 10-90 %% of 1500: %ld ms (%ld ms to %ld ms)\n",
              t90 - t10, t10, t90);
  // Counted from the set point: a peak of 1575 gives 75 counts, 5.0 %; a peak below 1500 gives a
  // negative figure.
  std::printf("  overshoot: %.0f counts (%.1f %%), peak %.0f\n",
              peak - kSetPoint, 100.0 * (peak - kSetPoint) / kSetPoint, peak);
  std::printf("  settling to +-2 %% (+-30 counts): %ld ms\n", settle);
  std::printf("  last 2 s: min %.0f, max %.0f, mean %.2f, std %.2f counts\n",
              *lo, *hi, mean, sd);
  // A tick is 1000 us, so the percentage is the mean divided by 10: 25 us is 2.5 %.
  std::printf("  sample handler (PC6 low): mean %.1f us, max %.1f us per 1 ms "
              "tick: %.1f %% of the tick\n",
              low_mean_us, low_max_us, low_mean_us / 10.0);
  std::printf("  trace lines sent %llu, refused %llu; %.2f wall s for %.1f "
              "simulated s\n",
              static_cast<unsigned long long>(p.trace_lines_sent()),
              static_cast<unsigned long long>(p.trace_lines_refused()), wall,
              static_cast<double>(r.end) / sim::kSecond);
}

} // namespace

int main() {
  const Case cases[] = {
      {"", 0.0},
      {"first-order:K=30,tau=40ms", 0.0},
      {"", 5.0},
  };
  for (const Case &c : cases) {
    measure(c);
  }
  return 0;
}
