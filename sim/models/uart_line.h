// Receives 8N1 frames from a serial line's edges, sampling each bit at its
// middle at a given bit time, as a UART receiver does. Edges come as they
// happen, or ahead of time, a whole frame at once: those are taken in
// order as time reaches them, at the receiver's own sampling events.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/scheduler.h"

namespace sim {

class StateArchive;

class UartLineReceiver {
public:
  // (byte, time of the start bit's falling edge, stop bit seen high)
  using Sink = std::function<void(std::uint8_t, Time, bool)>;

  UartLineReceiver(Scheduler &scheduler, Sink sink);
  void reset(bool line_high);
  void archive_state(StateArchive &a);
  // Bit time in picoseconds, fixed for each frame at its start bit.
  void set_bit_ps(std::uint64_t ps) {
    bit_ps_ = ps;
  }
  struct Edge {
    Time when;
    bool high;
  };
  void line_changed(bool high, Time now);
  // Edges known in advance, in time order, none before the last one given.
  void lines_will_change(std::span<const Edge> edges);
  bool receiving() const {
    return receiving_;
  }

private:
  void edge(bool high, Time when);
  // Takes the edges given in advance up to `t` (or before it), then waits
  // for the next.
  void take_ahead(Time t, bool at_t = true);
  // The held frame's edges join those given in advance.
  void queue_held();
  // The held frame decoded at its stop sample, as the queue would have.
  void decode_held(Time now);
  void frame_end();
  Time sample_time(unsigned half_bits) const;
  // From the start bit's edge to the middle of each data bit, then of the
  // stop bit, at the frame's bit time.
  void update_sample_offsets();

  Scheduler &scheduler_;
  Sink sink_;
  Timer stop_sample_;
  Timer next_ahead_;
  std::uint64_t bit_ps_ = 0;
  std::uint64_t frame_bit_ps_ = 0;
  bool line_high_ = false;
  // A start bit counts only after the line has been seen idle (high).
  bool armed_ = false;
  bool receiving_ = false;
  Time start_ = 0;
  std::uint64_t offsets_bit_ps_ = 0;
  std::array<Time, 9> sample_offsets_{};
  std::vector<Edge> edges_;
  // Edges given in advance, from ahead_[ahead_next_] on.
  std::vector<Edge> ahead_;
  std::size_t ahead_next_ = 0;
  // A frame given whole onto an idle line (the common case): its edges after
  // the start bit's are held apart, not queued, until its stop sample or
  // until anything else reaches the line, whichever comes first.
  static constexpr std::size_t kHeldEdges = 12;
  std::array<Edge, kHeldEdges> held_{};
  std::size_t held_count_ = 0;
  bool holding_ = false;
};

} // namespace sim
