// Faults of the board's hardware switched on during a run, and off again
// after a while: a display that stops acknowledging, an SPI bus that never
// clocks, a serial transmitter that never finishes a frame. The firmware
// must go on meanwhile and recover after; the summary counts what it lost.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "core/scheduler.h"

namespace sim {

class StateArchive;

class Bench;

struct MidRunFaultKind {
  const char *name;      // the --fault name
  const char *what;      // what the hardware does wrong
  const char *lost_what; // what the summary's count of losses counts
  void (*set)(Bench &, bool on);
  // A counter of the losses this fault causes, read at its start and at
  // the end of the run.
  std::uint64_t (*losses)(const Bench &);
  // The counter is the firmware's own (huart2's), unknown on an image
  // without that symbol.
  bool counted_by_firmware = false;
};

// One --fault NAME@TIME[+DURATION]: from TIME, for DURATION (0: to the end).
struct MidRunFault {
  const MidRunFaultKind *kind = nullptr;
  Time at = 0;
  Time duration = 0;
};

std::span<const MidRunFaultKind> mid_run_fault_kinds();
// nullptr when no mid-run fault has that name.
const MidRunFaultKind *find_mid_run_fault(const std::string &name);
std::string mid_run_fault_names();
// NAME@TIME[+DURATION], times as in scripts (250ms, 2s); NAME alone is from
// power-up to the end. Throws std::invalid_argument with the reason.
MidRunFault parse_mid_run_fault(const std::string &text);

// The faults of one run, switched at their times after every power-up.
class MidRunFaults {
public:
  explicit MidRunFaults(Bench &bench);
  MidRunFaults(const MidRunFaults &) = delete;
  MidRunFaults &operator=(const MidRunFaults &) = delete;
  void add(const MidRunFault &fault);
  // None from now on: each switched off, then forgotten.
  void clear();
  void summarize(nlohmann::json &j) const;
  void archive_state(StateArchive &a);

private:
  struct Scheduled {
    MidRunFault fault;
    std::unique_ptr<Timer> begin;
    std::unique_ptr<Timer> end;
    std::uint64_t losses_at_begin = 0;
    std::int64_t missed_at_begin = 0;
    bool begun = false;
  };
  void power_up();
  // TIM2 updates less the handler's entries: a handler held past the next
  // update merges the two. Its change over a window is what was missed.
  std::int64_t unserved_updates() const;
  Bench &bench_;
  std::vector<Scheduled> faults_;
};

} // namespace sim
