// Simulated seconds per wall-clock second with the firmware idle from
// power-up (no press): the cost of the simulation when little happens.
#include <chrono>
#include <cstdio>

#include "bench/bench.h"

// The exit status follows the run's own result, not the speed reached.
int main() {
  sim::Bench bench;
  const sim::Time span = 60 * sim::kSecond;
  // Started after the bench is built, so its construction is not timed.
  const auto t0 = std::chrono::steady_clock::now();
  const sim::RunResult r = bench.run(sim::parse_script(""), span);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
          .count();
  // Uses the time actually reached, so the ratio holds even if the run ends before `span`.
  const double simulated = static_cast<double>(r.end) / sim::kSecond;
  std::printf("idle run: %.1f simulated s in %.3f wall s: %.0f simulated s per "
              "wall s\n",
              simulated, wall, simulated / wall);
  // Wall time is spread over the events alone: 0.5 s for 1,000,000 events prints 500 ns.
  std::printf(
      "  %llu events, %llu register accesses, %.0f ns of wall time per event\n",
      static_cast<unsigned long long>(
          bench.machine().scheduler().events_fired()),
      static_cast<unsigned long long>(bench.machine().accesses()),
      wall * 1e9 /
          static_cast<double>(bench.machine().scheduler().events_fired()));
  std::printf("  ended: %s (%s)\n", sim::stop_reason_name(r.reason),
              r.detail.c_str());
  return r.ok() ? 0 : 1;
}
