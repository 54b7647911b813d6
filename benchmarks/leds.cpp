// What an LED write costs the simulation: one expander frame (24 SPI clocks
// on the wires, decoded by the expander model) per mcp23s08_write, as the
// regulator and the harmonic test do once a millisecond.
#include <chrono>
#include <cstdio>

#include "bench/bench.h"
#include "gpio.h"
#include "main.h"
#include "spi.h"
#include "system_stm32f3xx.h"

// Both measurements share one bench. The first calls the firmware directly in a loop and takes its
// costs as differences between readings before and after; the second runs a script and times it as
// a whole. A set-up that stops, or a final run that is not ok, makes the exit status 1.
int main() {
  sim::Bench bench;
  bench.power_up();
  constexpr int kWrites = 100000;
  const sim::RunResult r = bench.call([] {
    SystemInit();
    HAL_Init();
    SystemClock_Config();
    MX_GPIO_Init();
    MX_SPI1_Init();
    mcp23s08_init();
  });
  if (r.reason != sim::StopReason::None) {
    std::printf("set-up stopped: %s\n", r.detail.c_str());
    return 1;
  }
  // These starting values are read after the set-up, so its events, accesses and simulated time
  // stay out of the per-write averages.
  const std::uint64_t events0 = bench.machine().scheduler().events_fired();
  const std::uint64_t accesses0 = bench.machine().accesses();
  const sim::Time t0 = bench.now();
  const auto w0 = std::chrono::steady_clock::now();
  bench.call([] {
    for (int i = 0; i < kWrites; ++i) {
      // The cast keeps the low eight bits, so the written value wraps: write 255 sends 0xFF and
      // write 256 sends 0 again.
      mcp23s08_write(static_cast<uint8_t>(i));
    }
  });
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - w0)
          .count();
  const double n = kWrites;
  // Wall seconds become nanoseconds per write: 0.05 s over 100000 writes prints as 500 ns.
  std::printf("%d LED writes: %.2f us simulated each, %.0f ns of wall time "
              "each\n",
              kWrites, static_cast<double>(bench.now() - t0) / 1000.0 / n,
              wall * 1e9 / n);
  // Events and accesses are differences divided by the number of writes, while the two frame
  // counts are printed as the expander reports them, with no starting value taken off.
  std::printf("  %.1f events and %.1f register accesses per write; %llu "
              "frames, %llu malformed\n",
              static_cast<double>(bench.machine().scheduler().events_fired() -
                                  events0) /
                  n,
              static_cast<double>(bench.machine().accesses() - accesses0) / n,
              static_cast<unsigned long long>(bench.leds.expander.frames()),
              static_cast<unsigned long long>(bench.leds.expander.malformed()));
  // The start-up chase from reset, as the instrument runs it.
  const auto c0 = std::chrono::steady_clock::now();
  const sim::RunResult run =
      bench.run(sim::parse_script(""), 800 * sim::kMillisecond);
  const double chase_wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - c0)
          .count();
  std::printf("power-up with the two-pass chase, 800 ms simulated: %.1f ms "
              "wall, %llu frames\n",
              chase_wall * 1e3,
              static_cast<unsigned long long>(bench.leds.expander.frames()));
  return run.ok() ? 0 : 1;
}
