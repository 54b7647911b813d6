#include "uart_line.h"

namespace sim {

UartLineReceiver::UartLineReceiver(Scheduler &scheduler, Sink sink)
    : scheduler_(scheduler), sink_(std::move(sink)),
      stop_sample_(scheduler, [this] { frame_end(); }),
      next_ahead_(scheduler, [this] { take_ahead(scheduler_.now()); }) {}

void UartLineReceiver::reset(bool line_high) {
  stop_sample_.cancel();
  next_ahead_.cancel();
  ahead_.clear();
  line_high_ = line_high;
  armed_ = line_high;
  receiving_ = false;
  edges_.clear();
}

Time UartLineReceiver::sample_time(unsigned half_bits) const {
  return start_ + (half_bits * frame_bit_ps_ / 2U + 500U) / 1000U;
}

void UartLineReceiver::line_changed(bool high, Time now) {
  take_ahead(now);
  edge(high, now);
}

void UartLineReceiver::line_will_change(bool high, Time when) {
  ahead_.push_back({when, high});
  take_ahead(scheduler_.now());
}

void UartLineReceiver::take_ahead(Time t, bool at_t) {
  while (!ahead_.empty() &&
         (ahead_.front().when < t || (at_t && ahead_.front().when == t))) {
    const Edge e = ahead_.front();
    ahead_.pop_front();
    edge(e.high, e.when);
  }
  // While a frame is received its stop sample takes what came meanwhile.
  if (!ahead_.empty() && !receiving_) {
    next_ahead_.arm_at(ahead_.front().when);
  } else {
    next_ahead_.cancel();
  }
}

void UartLineReceiver::edge(bool high, Time now) {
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

// An edge at the very time of the stop sample comes after it, as the
// edge's own event would have.
void UartLineReceiver::frame_end() {
  take_ahead(scheduler_.now(), false);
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
  take_ahead(scheduler_.now());
}

} // namespace sim
