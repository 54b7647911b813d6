#include "uart_line.h"

namespace sim {

UartLineReceiver::UartLineReceiver(Scheduler &scheduler, Sink sink)
    : scheduler_(scheduler), sink_(std::move(sink)),
      stop_sample_(scheduler, [this] { frame_end(); }) {}

void UartLineReceiver::reset(bool line_high) {
  stop_sample_.cancel();
  line_high_ = line_high;
  armed_ = line_high;
  receiving_ = false;
  edges_.clear();
}

Time UartLineReceiver::sample_time(unsigned half_bits) const {
  return start_ + (half_bits * frame_bit_ps_ / 2U + 500U) / 1000U;
}

void UartLineReceiver::line_changed(bool high, Time now) {
  if (high == line_high_) {
    return;
  }
  line_high_ = high;
  if (receiving_) {
    edges_.push_back({now, high});
    return;
  }
  if (high) {
    armed_ = true;
    return;
  }
  if (!armed_ || bit_ps_ == 0) {
    return;
  }
  receiving_ = true;
  start_ = now;
  frame_bit_ps_ = bit_ps_;
  edges_.clear();
  // Middle of the stop bit: start + 9.5 bits.
  stop_sample_.arm_at(sample_time(19));
}

bool UartLineReceiver::level_at(Time t) const {
  bool high = false; // the start bit
  for (const Edge &e : edges_) {
    if (e.when > t) {
      break;
    }
    high = e.high;
  }
  return high;
}

void UartLineReceiver::frame_end() {
  std::uint8_t byte = 0;
  for (unsigned bit = 0; bit < 8; ++bit) {
    if (level_at(sample_time(3 + 2 * bit))) {
      byte = static_cast<std::uint8_t>(byte | (1U << bit));
    }
  }
  const bool stop_ok = level_at(sample_time(19));
  receiving_ = false;
  edges_.clear();
  // After a framing error wait for the line to go idle again.
  armed_ = line_high_;
  sink_(byte, start_, stop_ok);
}

} // namespace sim
