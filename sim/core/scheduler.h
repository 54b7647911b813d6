// Discrete-event scheduler: timers owned by the models, fired in time order.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "sim_time.h"

namespace sim {

class Scheduler;

// A re-armable event source. Re-arming or cancelling forgets the previous
// due time; the action runs at most once per arming.
class Timer {
public:
  Timer(Scheduler &scheduler, std::function<void()> action)
      : scheduler_(scheduler), action_(std::move(action)) {}
  Timer(const Timer &) = delete;
  Timer &operator=(const Timer &) = delete;

  void arm_at(Time when);
  void arm_in(Time delay);
  void cancel() {
    ++generation_;
    armed_ = false;
  }
  bool armed() const {
    return armed_;
  }
  Time due() const {
    return due_;
  }

private:
  friend class Scheduler;
  Scheduler &scheduler_;
  std::function<void()> action_;
  std::uint64_t generation_ = 0;
  Time due_ = 0;
  bool armed_ = false;
};

class Scheduler {
public:
  Time now() const {
    return now_;
  }
  // Time of the earliest armed timer, or kNever.
  Time next_due();
  // Moves time to `t` (never backwards), firing every timer due by then.
  // The earliest entry, stale or not, bounds what can fire: most calls (one
  // per bus access) end at that first comparison.
  void advance_to(Time t) {
    if (!heap_.empty() && heap_.front().when <= t) {
      fire_until(t);
    }
    if (t > now_) {
      now_ = t;
    }
  }
  void reset();
  std::uint64_t events_fired() const {
    return fired_;
  }

private:
  friend class Timer;
  struct Entry {
    Time when;
    std::uint64_t seq;
    Timer *timer;
    std::uint64_t generation;
  };
  struct Later {
    bool operator()(const Entry &a, const Entry &b) const {
      return a.when != b.when ? a.when > b.when : a.seq > b.seq;
    }
  };
  void push(Timer &timer);
  void fire_until(Time t);
  void drop_stale();

  std::vector<Entry> heap_;
  Time now_ = 0;
  std::uint64_t seq_ = 0;
  std::uint64_t fired_ = 0;
};

} // namespace sim
