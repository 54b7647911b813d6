// Helpers for the serial-link and report tests.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_fixture.h"
#include "usart.h"

namespace testing_serial {

using namespace testing_bench;

// One byte at 228 571 bit/s, 10 bits: 43.75 us.
constexpr sim::Time kCharTime = 43750;

// Bench events a test schedules, timed from the end of the start-up banner
// (the last byte received), so that they do not depend on how long the
// start-up takes. Re-armed at every power-up.
class Schedule {
public:
  explicit Schedule(sim::Bench &bench) : bench_(bench) {
    bench.terminal.on_byte([this](std::uint8_t) {
      if (bench_.terminal.bytes().size() == kBannerSize) {
        banner_end_ = bench_.now();
        for (auto &e : events_) {
          e.timer->arm_at(bench_.now() + e.when);
        }
      }
    });
  }
  // Banner size: the start-up banner is 129 bytes.
  static constexpr std::size_t kBannerSize = 129;
  sim::Time banner_end() const {
    return banner_end_;
  }
  void at(sim::Time when, std::function<void()> action) {
    events_.push_back(
        {when, std::make_unique<sim::Timer>(bench_.machine().scheduler(),
                                            std::move(action))});
  }

private:
  struct Event {
    sim::Time when;
    std::unique_ptr<sim::Timer> timer;
  };
  sim::Bench &bench_;
  std::vector<Event> events_;
  sim::Time banner_end_ = 0;
};

// The platform up and the link set, as main leaves it before the banner.
inline void start_link(sim::Bench &bench) {
  start_platform(bench);
  const auto r = bench.call([] { MX_USART2_UART_Init(); });
  ASSERT_EQ(r.reason, sim::StopReason::None) << r.detail;
}

inline HAL_StatusTypeDef transmit(const std::string &text,
                                  uint32_t timeout = 1000U) {
  return HAL_UART_Transmit(&huart2,
                           reinterpret_cast<const uint8_t *>(text.data()),
                           static_cast<uint16_t>(text.size()), timeout);
}

inline std::string banner() {
  return "\t\t *******************************\n\r"
         "\t\t *\tKarsolen\n\r"
         "\t\t *\tVeltrano v.0.5\n\r"
         "\t\t *\t1 Fevrier 2023\n\r"
         "\t\t *******************************\n\r";
}

// The step report piece by piece, as the operator loop sends it: one
// transmission per piece.
inline std::vector<std::string> step_pieces(const std::vector<uint16_t> &v) {
  std::vector<std::string> p = {
      "% ----------------Identification temporelle ----------- \n\r",
      "% Reponse indicielle de r = 40% a r = 100% \n\r",
      "% Periode d'echantillonnage Te = 1ms\n\r",
      "Vitesse = [" + std::to_string(v[0])};
  for (std::size_t i = 1; i < 200; ++i) {
    p.push_back(", " + std::to_string(v[i]));
  }
  p.push_back("]; \n\n\r");
  return p;
}

// A regulation trace line at `at`: "ddd, dddd\r\n".
inline bool is_trace_line(const std::string &s, std::size_t at) {
  if (s.size() < at + 11) {
    return false;
  }
  const std::string l = s.substr(at, 11);
  for (std::size_t i : {0U, 1U, 2U, 5U, 6U, 7U, 8U}) {
    if (l[i] < '0' || l[i] > '9') {
      return false;
    }
  }
  return l.compare(3, 2, ", ") == 0 && l.compare(9, 2, "\r\n") == 0;
}

} // namespace testing_serial
