// Time the step and harmonic reports take on the simulated wire, against
// the least their byte counts allow at 228 571 bit/s (10 bits a byte).
#include <chrono>
#include <cstdio>

#include "bench/bench.h"
#include "main.h"

namespace {

constexpr std::size_t kBannerBytes = 129;
constexpr double kBitRate = 8000000.0 / 35.0;

struct Figure {
  std::size_t bytes;
  std::uint64_t pieces;
  double wire_s;
  double wall_s;
};

// Runs from power-up; `finish` sets the results and the finished state
// 10 ms after the banner has arrived.
Figure measure(void (*finish)()) {
  sim::Bench bench;
  sim::Timer finish_test(bench.machine().scheduler(), finish);
  bench.terminal.on_byte([&](std::uint8_t) {
    if (bench.terminal.bytes().size() == kBannerBytes) {
      finish_test.arm_in(10 * sim::kMillisecond);
    }
  });
  const auto t0 = std::chrono::steady_clock::now();
  const sim::RunResult r = bench.run(sim::parse_script(""), 3 * sim::kSecond);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
          .count();
  if (!r.ok()) {
    std::printf("run failed: %s\n", r.detail.c_str());
  }
  const auto &b = bench.terminal.bytes();
  Figure fig{0, 0, 0.0, wall};
  if (b.size() > kBannerBytes) {
    fig.bytes = b.size() - kBannerBytes;
    const sim::Time first = b[kBannerBytes].start;
    const sim::Time last_end =
        b.back().start + bench.chip.usart2.bit_ps() * 10 / 1000;
    fig.wire_s = static_cast<double>(last_end - first) / sim::kSecond;
    fig.pieces = bench.chip.usart2.bursts() - 1;
  }
  return fig;
}

void print(const char *what, const Figure &fig) {
  const double least = static_cast<double>(fig.bytes) * 10.0 / kBitRate;
  std::printf("%-16s %5zu bytes in %3llu pieces: %7.3f ms on the wire, least "
              "%7.3f ms at 228 571 bit/s (%+.2f %%); %.3f s wall\n",
              what, fig.bytes, static_cast<unsigned long long>(fig.pieces),
              fig.wire_s * 1e3, least * 1e3,
              least > 0 ? (fig.wire_s / least - 1.0) * 100.0 : 0.0, fig.wall_s);
}

} // namespace

int main() {
  print("step report", measure([] {
          for (int i = 0; i < 200; ++i) {
            // A typical step: 40 % then 100 %, four-digit speeds.
            Vitesse[i] =
                static_cast<uint16_t>(i == 0 ? 1190 : 2900 - 1700 / (1 + i));
          }
          etat = 3;
        }));
  print("harmonic report", measure([] {
          for (int i = 0; i < 15; ++i) {
            G[i] = -0.9f * static_cast<float>(i) - 0.25f;
            phase[i] = -6.1f * static_cast<float>(i) - 3.5f;
          }
          etat = 6;
        }));
  return 0;
}
