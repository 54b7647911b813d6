// Virtual time of the simulated bench, in nanoseconds since power-up.
#pragma once

#include <cstdint>

namespace sim {

using Time = std::uint64_t;

constexpr Time kNanosecond = 1;
constexpr Time kMicrosecond = 1000;
constexpr Time kMillisecond = 1000 * kMicrosecond;
constexpr Time kSecond = 1000 * kMillisecond;
constexpr Time kNever = ~Time{0};

// Duration of n cycles of a clock, rounded to the nanosecond.
constexpr Time cycles(std::uint64_t n, std::uint64_t hz) {
  return (n * kSecond + hz / 2) / hz;
}

} // namespace sim
