/*
 * Keeps virtual time and fires timers by due time, then by arming order. A timer stays in all_ for
 * its lifetime and in list_ while it waits to fire, with slot_ as its index there. Changes that
 * may unseat earliest_ set search_ and zero bound_, so the next advance_to() enters fire_until()
 * and scans list_ again.
 */
#include "scheduler.h"

#include <algorithm>

#include "state_archive.h"

namespace sim {

Timer::Timer(Scheduler &scheduler, std::function<void()> action)
    : scheduler_(scheduler), action_(std::move(action)) {
  scheduler_.all_.push_back(this);
}

Timer::~Timer() {
  if (orphan_) {
    return;
  }
  if (slot_ != kUnlisted) {
    scheduler_.unlist(*this);
  }
  auto &all = scheduler_.all_;
  all.erase(std::remove(all.begin(), all.end(), this), all.end());
}

void Timer::arm_at(Time when) {
  // A past time becomes now: arm_at(40) at time 100 is due at 100.
  due_ = std::max(when, scheduler_.now());
  seq_ = scheduler_.seq_++;
  armed_ = true;
  scheduler_.armed(*this);
}

void Timer::arm_in(Time delay) {
  arm_at(scheduler_.now() + delay);
}

void Timer::cancel() {
  armed_ = false;
  if (slot_ != kUnlisted) {
    scheduler_.unlist(*this);
  }
}

Scheduler::~Scheduler() {
  for (Timer *t : all_) {
    t->slot_ = Timer::kUnlisted;
    t->orphan_ = true;
  }
}

void Scheduler::archive_state(StateArchive &a) {
  a(now_, seq_, fired_);
  a.check(all_.size(), "the bench's timers");
  for (Timer *t : all_) {
    a(t->due_, t->seq_, t->armed_);
  }
  if (!a.restoring()) {
    return;
  }
  for (Timer *t : list_) {
    t->slot_ = Timer::kUnlisted;
  }
  list_.clear();
  // The rebuilt list may differ in order from the saved one; firing does not, as before() compares
  // due_ and seq_.
  for (Timer *t : all_) {
    if (t->armed_) {
      t->slot_ = list_.size();
      list_.push_back(t);
    }
  }
  earliest_ = nullptr;
  search_ = true;
  bound_ = 0;
}

void Scheduler::armed(Timer &timer) {
  if (timer.slot_ == Timer::kUnlisted) {
    timer.slot_ = list_.size();
    list_.push_back(&timer);
  }
  if (search_) {
    return;
  }
  if (earliest_ == nullptr || timer.before(*earliest_)) {
    earliest_ = &timer;
    bound_ = timer.due_;
  } else if (earliest_ == &timer) {
    // The earliest moved later: another may now come first.
    search_ = true;
    bound_ = 0;
  }
}

void Scheduler::unlist(Timer &timer) {
  Timer *last = list_.back();
  // The last entry fills the hole: removing B from [A, B, C] leaves [A, C]. If the timer is itself
  // last, slot_ must be cleared after this.
  list_[timer.slot_] = last;
  last->slot_ = timer.slot_;
  list_.pop_back();
  timer.slot_ = Timer::kUnlisted;
  if (earliest_ == &timer) {
    search_ = true;
    bound_ = 0;
  }
}

void Scheduler::find_earliest() {
  const auto first = std::min_element(
      list_.begin(), list_.end(),
      [](const Timer *a, const Timer *b) { return a->before(*b); });
  earliest_ = first != list_.end() ? *first : nullptr;
  search_ = false;
  bound_ = earliest_ != nullptr ? earliest_->due_ : kNever;
}

Time Scheduler::next_due() {
  if (search_) {
    find_earliest();
  }
  return bound_;
}

void Scheduler::fire_until(Time t) {
  for (;;) {
    if (search_) {
      find_earliest();
    }
    if (earliest_ == nullptr || earliest_->due_ > t) {
      return;
    }
    Timer &e = *earliest_;
    // Time stands at the due time during the action, so a timer re-arming itself by 10 from 10
    // fires at 10, 20 and 30 when t is 35. It is unlisted first, or that re-arming would be
    // undone.
    now_ = std::max(now_, e.due_);
    e.armed_ = false;
    unlist(e);
    ++fired_;
    e.action_();
  }
}

// Timers still armed stay so but never fire, as their models reset them.
void Scheduler::reset() {
  // Without this, a later cancel() would index the emptied list.
  for (Timer *t : list_) {
    t->slot_ = Timer::kUnlisted;
  }
  list_.clear();
  earliest_ = nullptr;
  search_ = false;
  bound_ = kNever;
  now_ = 0;
  seq_ = 0;
  fired_ = 0;
}

} // namespace sim
