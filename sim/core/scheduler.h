// Discrete-event scheduler: timers owned by the models, fired in time order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "sim_time.h"

namespace sim {

class Scheduler;
class StateArchive;

// A re-armable event source. Re-arming or cancelling forgets the previous
// due time; the action runs at most once per arming.
class Timer {
public:
  Timer(Scheduler &scheduler, std::function<void()> action);
  Timer(const Timer &) = delete;
  Timer &operator=(const Timer &) = delete;
  ~Timer();

  void arm_at(Time when);
  void arm_in(Time delay);
  void cancel();
  bool armed() const {
    return armed_;
  }
  Time due() const {
    return due_;
  }

private:
  friend class Scheduler;
  static constexpr std::size_t kUnlisted = ~std::size_t{0};
  // Timers due at the same time fire in the order they were armed.
  bool before(const Timer &other) const {
    return due_ != other.due_ ? due_ < other.due_ : seq_ < other.seq_;
  }
  Scheduler &scheduler_;
  std::function<void()> action_;
  Time due_ = 0;
  std::uint64_t seq_ = 0;
  std::size_t slot_ = kUnlisted; // in the scheduler's list of armed timers
  bool armed_ = false;
  bool orphan_ = false; // the scheduler went first
};

class Scheduler {
public:
  Scheduler() = default;
  Scheduler(const Scheduler &) = delete;
  Scheduler &operator=(const Scheduler &) = delete;
  ~Scheduler();

  Time now() const {
    return now_;
  }
  // Time of the earliest armed timer, or kNever.
  Time next_due();
  // Moves time to `t` (never backwards), firing every timer due by then.
  // Most calls (one per bus access) end at the first comparison.
  void advance_to(Time t) {
    if (bound_ <= t) {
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
  // Saves or restores the clock and every timer made on this scheduler
  // (armed or not, with its due time and arming order), in the order the
  // timers were made: a snapshot restores into the bench that took it.
  void archive_state(StateArchive &a);

private:
  friend class Timer;
  // The few timers armed at any time are kept in a list, the earliest of
  // them known: arming is constant time and firing a scan of the list.
  void armed(Timer &timer);
  void unlist(Timer &timer);
  void find_earliest();
  void fire_until(Time t);

  std::vector<Timer *> list_;
  std::vector<Timer *> all_;  // every timer, in the order they were made
  Timer *earliest_ = nullptr; // valid unless search_
  bool search_ = false;       // the earliest must be searched again
  // Nothing fires before bound_: the earliest's due time, or 0 while the
  // earliest is to be searched again.
  Time bound_ = kNever;
  Time now_ = 0;
  std::uint64_t seq_ = 0;
  std::uint64_t fired_ = 0;
};

} // namespace sim
