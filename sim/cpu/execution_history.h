// The recorded history of a run on the image, for going back in time:
// snapshots of the whole bench every so often in bench time, and the
// inputs that came from outside the firmware (a press, a debugger's write
// of memory or of a register) with the instruction count they came at. A
// point of the past is reached by restoring the last snapshot before it,
// then running forward to its count with the inputs replayed on the way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "bench/bench.h"
#include "cpu/bench_snapshot.h"
#include "cpu/cortex_m.h"

namespace sim {

class ExecutionHistory {
public:
  static constexpr Time kDefaultPeriod = 100 * kMillisecond;
  // Past this, every other snapshot of the older half is let go: going
  // back there replays longer stretches, a long session stays in memory.
  static constexpr std::size_t kMemoryBudget = std::size_t{256} << 20;

  ExecutionHistory(Bench &bench, CortexM &cpu, Time period = kDefaultPeriod,
                   std::size_t budget = kMemoryBudget);

  // Starts recording here (the first snapshot); forgets what was before.
  void start();
  void stop();
  bool recording() const {
    return !snapshots_.empty();
  }
  // The core was reset since the history started: it cannot go back.
  bool stale() const {
    return recording() && cpu_.resets() != resets_;
  }
  // The count where the recorded history starts.
  std::uint64_t start_count() const;

  // Halted at a block boundary: a snapshot is due (the core went a period
  // past the latest one).
  bool snapshot_due() const;
  void take_snapshot();
  // After a step that ran as a free run would not have (an interrupt kept
  // pending): the state it left is an input of its own, restored when a
  // replay reaches its count.
  void pin_state();

  // An input arriving now, made by `apply` (called now, and again when the
  // history is replayed). In the past (after going back), it forks the
  // history: what followed is dropped; true then.
  bool input(std::function<void()> apply);

  // Goes to the state after `count` instructions on this history (at most
  // where it has been), the inputs made there included. The count reached
  // can be a few more where the core cannot stop (inside an IT block).
  void go_to(std::uint64_t count);
  // Goes to the first block boundary at or after core time `t` (forward
  // as well: recording on the way).
  void go_to_time(Time t);

  // Runs forward past the recorded stretch to `count`, taking the
  // snapshots as they come due.
  void record_to(std::uint64_t count);
  // Runs forward to `count` (or a breakpoint or watchpoint first, with
  // `stop_at_breaks`), the inputs due on the way replayed.
  CortexM::Halt replay_to(std::uint64_t count, bool stop_at_breaks);
  // The count of the next input still to replay, if any.
  std::optional<std::uint64_t> next_input() const;
  // Replays the inputs due at the current count.
  void apply_inputs_due();

  // Index of the latest snapshot taken before `count` (or at it, with
  // `at_too`); the first one if none.
  std::size_t snapshot_before(std::uint64_t count, bool at_too) const;
  std::uint64_t snapshot_count(std::size_t index) const {
    return snapshots_[index].state.instructions;
  }
  void restore(std::size_t index);

  // The highest count the history has been to.
  std::uint64_t reached() const {
    return reached_;
  }
  void note_position();
  std::size_t snapshots() const {
    return snapshots_.size();
  }
  // Memory held by the snapshots and the inputs.
  std::size_t bytes() const;

private:
  struct Saved {
    BenchSnapshot state;
    Time core_time = 0;
    std::size_t inputs = 0; // the inputs it holds
    bool pinned = false;    // the state of a step: never let go
  };
  struct Input {
    std::uint64_t count;
    Time core_time;
    std::function<void()> apply;
  };
  void drop_after_here();
  void thin_out();

  Bench &bench_;
  CortexM &cpu_;
  Time period_;
  std::size_t budget_;
  std::vector<Saved> snapshots_;
  std::vector<Input> inputs_;
  std::size_t applied_ = 0; // inputs_[0, applied_) are in the state
  std::uint64_t reached_ = 0;
  std::size_t bytes_ = 0; // of the snapshots' states
  std::uint64_t resets_ = 0;
};

} // namespace sim
