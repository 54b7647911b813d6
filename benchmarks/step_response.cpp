// The step test on the simulated bench: wall time of one test from
// power-up to its end, and DMA handler entries per conversion over a long
// run of every kind of test.
#include <chrono>
#include <cstdio>

#include "bench/bench.h"

namespace {

double wall_seconds(const std::chrono::steady_clock::time_point &t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
      .count();
}

} // namespace

int main() {
  constexpr int kEntries = 16 + 11; // DMA1_Channel1
  sim::Bench bench;
  bench.motor.set_model(sim::make_motor("first-order:K=30,tau=40ms"));

  // One step test from power-up to state 3.
  const sim::Script step = sim::parse_script(
      "wait 10ms; press up; wait 300ms; press up; until state=3 timeout 1s");
  constexpr int kRepeats = 20;
  double best = 1e9;
  sim::RunResult r;
  for (int k = 0; k < kRepeats; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    r = bench.run(step);
    best = std::min(best, wall_seconds(t0));
  }
  std::printf("step test from power-up to state 3: %.2f ms wall (best of %d), "
              "%.3f s simulated, %llu events\n",
              best * 1e3, kRepeats, static_cast<double>(r.end) / sim::kSecond,
              static_cast<unsigned long long>(
                  bench.machine().scheduler().events_fired()));
  if (!r.ok()) {
    std::printf("  ended: %s (%s)\n", sim::stop_reason_name(r.reason),
                r.detail.c_str());
    return 1;
  }

  // A long mixed run: regulation, step tests, an interrupted harmonic test.
  bench.motor.set_model(sim::make_motor(""));
  bench.motor.set_noise(3.0, 1);
  std::string script = "wait 10ms";
  for (int k = 0; k < 20; ++k) {
    script += "; press regul; wait 2s; press regul; wait 10ms"
              "; press up; wait 50ms; press up; until state=3 timeout 1s"
              "; press down; wait 50ms; press down; wait 500ms";
  }
  const auto t0 = std::chrono::steady_clock::now();
  r = bench.run(sim::parse_script(script));
  const double wall = wall_seconds(t0);
  const auto entries = bench.machine().exceptions().taken(kEntries);
  const auto conversions = bench.chip.adc1.conversions();
  std::printf("long run: %.1f s simulated in %.2f s wall; %llu conversions, "
              "%llu DMA handler entries: %.6f entries per conversion, %llu "
              "overruns\n",
              static_cast<double>(r.end) / sim::kSecond, wall,
              static_cast<unsigned long long>(conversions),
              static_cast<unsigned long long>(entries),
              conversions ? static_cast<double>(entries) /
                                static_cast<double>(conversions)
                          : 0.0,
              static_cast<unsigned long long>(bench.chip.adc1.overruns()));
  if (!r.ok()) {
    std::printf("  ended: %s (%s)\n", sim::stop_reason_name(r.reason),
                r.detail.c_str());
  }
  return r.ok() && entries == conversions ? 0 : 1;
}
