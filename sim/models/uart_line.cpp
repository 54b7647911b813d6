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
  ahead_next_ = 0;
  line_high_ = line_high;
  armed_ = line_high;
  receiving_ = false;
  edges_.clear();
}

Time UartLineReceiver::sample_time(unsigned half_bits) const {
  return start_ + (half_bits * frame_bit_ps_ / 2U + 500U) / 1000U;
}

void UartLineReceiver::update_sample_offsets() {
  if (offsets_bit_ps_ == frame_bit_ps_) {
    return;
  }
  offsets_bit_ps_ = frame_bit_ps_;
  for (unsigned k = 0; k < sample_offsets_.size(); ++k) {
    sample_offsets_[k] = sample_time(3 + 2 * k) - start_;
  }
}

void UartLineReceiver::line_changed(bool high, Time now) {
  take_ahead(now);
  edge(high, now);
}

void UartLineReceiver::lines_will_change(std::span<const Edge> edges) {
  ahead_.insert(ahead_.end(), edges.begin(), edges.end());
  take_ahead(scheduler_.now());
}

void UartLineReceiver::take_ahead(Time t, bool at_t) {
  while (ahead_next_ < ahead_.size() &&
         (ahead_[ahead_next_].when < t ||
          (at_t && ahead_[ahead_next_].when == t))) {
    const Edge e = ahead_[ahead_next_++];
    edge(e.high, e.when);
  }
  if (ahead_next_ == ahead_.size()) {
    ahead_.clear();
    ahead_next_ = 0;
  }
  // While a frame is received its stop sample takes what came meanwhile.
  if (!ahead_.empty() && !receiving_) {
    next_ahead_.arm_at(ahead_[ahead_next_].when);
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
  update_sample_offsets();
  // Middle of the stop bit: start + 9.5 bits.
  stop_sample_.arm_at(start_ + sample_offsets_[8]);
}

// An edge at the very time of the stop sample comes after it, as the
// edge's own event would have.
void UartLineReceiver::frame_end() {
  take_ahead(scheduler_.now(), false);
  // The level at each sample is that of the last edge at or before it, the
  // start bit's low before any.
  std::uint8_t byte = 0;
  bool high = false;
  std::size_t next = 0;
  for (unsigned k = 0; k < sample_offsets_.size(); ++k) {
    const Time t = start_ + sample_offsets_[k];
    while (next < edges_.size() && edges_[next].when <= t) {
      high = edges_[next++].high;
    }
    if (k < 8 && high) {
      byte = static_cast<std::uint8_t>(byte | (1U << k));
    }
  }
  const bool stop_ok = high;
  receiving_ = false;
  edges_.clear();
  // After a framing error wait for the line to go idle again.
  armed_ = line_high_;
  sink_(byte, start_, stop_ok);
  take_ahead(scheduler_.now());
}

} // namespace sim
