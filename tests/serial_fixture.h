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

// Bench events a test schedules, re-armed at every power-up (which clears
// the scheduler).
class Schedule {
public:
  explicit Schedule(sim::Bench &bench) : bench_(bench) {
    bench.add_power_up([this] {
      for (auto &e : events_) {
        e.timer->arm_at(e.when);
      }
    });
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

} // namespace testing_serial
