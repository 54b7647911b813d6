// Receives 8N1 frames from a serial line's edges, sampling each bit at its
// middle at a given bit time, as a UART receiver does.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/scheduler.h"

namespace sim {

class UartLineReceiver {
public:
  // (byte, time of the start bit's falling edge, stop bit seen high)
  using Sink = std::function<void(std::uint8_t, Time, bool)>;

  UartLineReceiver(Scheduler &scheduler, Sink sink);
  void reset(bool line_high);
  // Bit time in picoseconds, fixed for each frame at its start bit.
  void set_bit_ps(std::uint64_t ps) {
    bit_ps_ = ps;
  }
  void line_changed(bool high, Time now);
  bool receiving() const {
    return receiving_;
  }

private:
  void frame_end();
  bool level_at(Time t) const;
  Time sample_time(unsigned half_bits) const;

  Scheduler &scheduler_;
  Sink sink_;
  Timer stop_sample_;
  std::uint64_t bit_ps_ = 0;
  std::uint64_t frame_bit_ps_ = 0;
  bool line_high_ = false;
  // A start bit counts only after the line has been seen idle (high).
  bool armed_ = false;
  bool receiving_ = false;
  Time start_ = 0;
  struct Edge {
    Time when;
    bool high;
  };
  std::vector<Edge> edges_;
};

} // namespace sim
