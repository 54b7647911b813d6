// The page's logic analyser: the trace's changes of the last moments kept
// in a ring, and a capture of a window of them, taken now or from the next
// edge of a trigger signal, with the values that open it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/sim_time.h"

namespace sim::web {

// A window of the trace: every signal's value at `from`, then its changes.
struct LogicCapture {
  Time from = 0, to = 0;
  std::vector<std::string> names; // "scope.name", by signal id
  std::vector<std::uint64_t> initial;
  struct Change {
    Time when;
    std::uint32_t id;
    std::uint64_t value;
  };
  std::vector<Change> changes;
};

// The capture as a VCD file that PulseView and sigrok-cli open: 1-bit
// wires in their scopes, time from the window's start in nanoseconds.
std::string capture_vcd(const LogicCapture &capture);

class LogicProbe {
public:
  // Changes kept: some tenths of a second of every signal.
  static constexpr std::size_t kRing = std::size_t{1} << 18;
  static constexpr Time kMaxWindow = 200 * kMillisecond;

  LogicProbe();

  // Every change of the trace, in time order.
  void record(int id, std::uint64_t value, Time when);
  // The trace opened: the values it starts from (by signal id), the ring
  // emptied, any capture under way dropped (one waiting for its trigger
  // waits on).
  void restart(std::vector<std::uint64_t> values);

  // Asks for a window of `length`: the last one now, or from the next
  // change of signal `trigger` (-1: none) with a tenth of it before.
  void arm(Time length, int trigger, Time written_up_to);
  // The capture once the trace has been written past its end; `names`
  // names the signals by id.
  std::optional<LogicCapture> take(Time written_up_to,
                                   const std::vector<std::string> &names);
  bool armed() const {
    return armed_;
  }
  // Waiting for its trigger's edge.
  bool waiting() const {
    return armed_ && !from_;
  }

private:
  LogicCapture cut(Time from, Time to,
                   const std::vector<std::string> &names) const;

  std::vector<LogicCapture::Change> ring_;
  std::size_t head_ = 0, size_ = 0;          // the oldest, and how many
  std::vector<std::uint64_t> oldest_values_; // before the oldest kept
  bool armed_ = false;
  Time length_ = 0;
  int trigger_ = -1;
  std::optional<Time> from_; // the window's start, once known
};

} // namespace sim::web
