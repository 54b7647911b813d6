#include "uart_line.h"

#include "core/state_archive.h"

#include <algorithm>
#include <cstddef>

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
  holding_ = false;
  held_count_ = 0;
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
  queue_held();
  take_ahead(now);
  edge(high, now);
}

void UartLineReceiver::lines_will_change(std::span<const Edge> edges) {
  const Time now = scheduler_.now();
  const bool starts_alone = !edges.empty() && edges[0].when == now &&
                            !edges[0].high &&
                            (edges.size() == 1 || edges[1].when > now);
  if (!holding_ && ahead_.empty() && !receiving_ && line_high_ && armed_ &&
      bit_ps_ != 0 && starts_alone && edges.size() - 1 <= kHeldEdges) {
    edge(false, now); // the start bit
    std::copy(edges.begin() + 1, edges.end(), held_.begin());
    held_count_ = edges.size() - 1;
    holding_ = true;
    next_ahead_.cancel();
    return;
  }
  queue_held();
  ahead_.insert(ahead_.end(), edges.begin(), edges.end());
  take_ahead(now);
}

// Nothing is queued while a frame is held: anything that would queue or
// take edges queues the held ones first.
void UartLineReceiver::queue_held() {
  if (!holding_) {
    return;
  }
  ahead_.insert(ahead_.begin() + static_cast<std::ptrdiff_t>(ahead_next_),
                held_.begin(),
                held_.begin() + static_cast<std::ptrdiff_t>(held_count_));
  holding_ = false;
  held_count_ = 0;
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
  if (holding_) {
    decode_held(scheduler_.now());
    return;
  }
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

// The held edges before the stop sample are the frame's (an edge that
// repeats the level is none), the others wait in the queue.
void UartLineReceiver::decode_held(Time now) {
  holding_ = false;
  std::size_t k = 0;
  std::uint8_t byte = 0;
  bool high = line_high_;
  for (unsigned j = 0; j < sample_offsets_.size(); ++j) {
    const Time t = start_ + sample_offsets_[j];
    for (; k < held_count_ && held_[k].when <= t && held_[k].when < now; ++k) {
      high = held_[k].high;
    }
    if (j < 8 && high) {
      byte = static_cast<std::uint8_t>(byte | (1U << j));
    }
  }
  const bool stop_ok = high;
  for (; k < held_count_ && held_[k].when < now; ++k) {
    high = held_[k].high;
  }
  line_high_ = high;
  ahead_.assign(held_.begin() + static_cast<std::ptrdiff_t>(k),
                held_.begin() + static_cast<std::ptrdiff_t>(held_count_));
  ahead_next_ = 0;
  held_count_ = 0;
  receiving_ = false;
  edges_.clear();
  armed_ = line_high_;
  sink_(byte, start_, stop_ok);
  take_ahead(now);
}

void UartLineReceiver::archive_state(StateArchive &a) {
  a(bit_ps_, frame_bit_ps_, line_high_, armed_, receiving_, start_,
    offsets_bit_ps_, sample_offsets_, edges_, ahead_, ahead_next_, held_,
    held_count_, holding_);
}

} // namespace sim
