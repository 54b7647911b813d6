#include "scheduler.h"

#include <algorithm>

namespace sim {

void Timer::arm_at(Time when) {
  ++generation_;
  due_ = std::max(when, scheduler_.now());
  armed_ = true;
  scheduler_.push(*this);
}

void Timer::arm_in(Time delay) {
  arm_at(scheduler_.now() + delay);
}

void Scheduler::push(Timer &timer) {
  heap_.push_back({timer.due_, seq_++, &timer, timer.generation_});
  std::push_heap(heap_.begin(), heap_.end(), Later{});
}

void Scheduler::drop_stale() {
  while (!heap_.empty()) {
    const Entry &top = heap_.front();
    if (top.timer->armed_ && top.timer->generation_ == top.generation) {
      return;
    }
    std::pop_heap(heap_.begin(), heap_.end(), Later{});
    heap_.pop_back();
  }
}

Time Scheduler::next_due() {
  drop_stale();
  return heap_.empty() ? kNever : heap_.front().when;
}

void Scheduler::fire_until(Time t) {
  while (!heap_.empty() && heap_.front().when <= t) {
    Entry e = heap_.front();
    std::pop_heap(heap_.begin(), heap_.end(), Later{});
    heap_.pop_back();
    if (!e.timer->armed_ || e.timer->generation_ != e.generation) {
      continue;
    }
    now_ = std::max(now_, e.when);
    e.timer->armed_ = false;
    ++fired_;
    e.timer->action_();
  }
}

void Scheduler::reset() {
  heap_.clear();
  now_ = 0;
  seq_ = 0;
  fired_ = 0;
}

} // namespace sim
