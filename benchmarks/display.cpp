// Operator loop passes per second on the simulated I2C bus (each pass
// redraws the whole screen) and the wall time the simulator spends per
// simulated second of screen refresh.
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench/bench.h"

int main() {
  sim::Bench bench;
  std::vector<sim::Time> frames;
  bench.oled.on_update([&] { frames.push_back(bench.now()); });
  const sim::Time span = 30 * sim::kSecond;
  const auto t0 = std::chrono::steady_clock::now();
  const sim::RunResult r = bench.run(sim::parse_script(""), span);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
          .count();
  // The first frame is the driver's start-up clear; the loop's follow.
  if (frames.size() < 3) {
    std::printf("display: only %zu frames reached the panel\n", frames.size());
    return 1;
  }
  const double loop_span =
      static_cast<double>(frames.back() - frames[1]) / sim::kSecond;
  const double passes = static_cast<double>(frames.size() - 2) / loop_span;
  const double simulated = static_cast<double>(r.end) / sim::kSecond;
  std::printf("operator loop: %.2f passes per simulated second (%.1f ms per "
              "full-screen update over I2C at %.1f kHz)\n",
              passes, 1000.0 / passes,
              1e6 / static_cast<double>(bench.chip.i2c1.bit_time()));
  std::printf("screen refresh: %.3f ms of wall time per simulated second "
              "(%.1f simulated s in %.3f wall s)\n",
              wall * 1000.0 / simulated, simulated, wall);
  std::printf("  %zu frames, %llu bus bytes acknowledged, %llu events\n",
              frames.size(),
              static_cast<unsigned long long>(bench.chip.i2c1.bytes_acked()),
              static_cast<unsigned long long>(
                  bench.machine().scheduler().events_fired()));
  std::printf("  ended: %s (%s)\n", sim::stop_reason_name(r.reason),
              r.detail.c_str());
  return r.ok() ? 0 : 1;
}
