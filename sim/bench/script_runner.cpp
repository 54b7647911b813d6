#include "script_runner.h"

#include "core/state_archive.h"

#include <string>

namespace sim {

ScriptRunner::ScriptRunner(Machine &machine, Buttons &buttons,
                           std::function<int()> state)
    : machine_(machine), buttons_(buttons), state_(std::move(state)),
      step_timer_(machine.scheduler(), [this] { step(); }),
      until_timeout_(machine.scheduler(), [this] { until_timed_out(); }),
      limit_timer_(machine.scheduler(), [this] { time_limit(); }) {}

void ScriptRunner::start(const Script &script, Time until) {
  script_ = &script;
  pc_ = 0;
  waiting_until_ = false;
  done_ = false;
  until_ = until;
  press_times_.clear();
  step_timer_.arm_at(0);
  if (until != 0) {
    limit_timer_.arm_at(until);
  }
}

// Runs statements until one waits.
void ScriptRunner::step() {
  while (pc_ < script_->statements.size()) {
    const Statement &st = script_->statements[pc_];
    switch (st.kind) {
    case Statement::Kind::Press:
      press_times_.push_back(machine_.now());
      buttons_.press(st.button, st.bounce);
      ++pc_;
      break;
    case Statement::Kind::Wait:
      ++pc_;
      step_timer_.arm_in(st.duration);
      return;
    case Statement::Kind::Until:
      if (state_() == st.state) {
        ++pc_;
        break;
      }
      waiting_until_ = true;
      until_timeout_.arm_in(st.duration);
      return;
    }
  }
  done_ = true;
  if (until_ == 0 || machine_.now() >= until_) {
    machine_.stop(StopReason::ScriptDone, "script done");
  }
}

void ScriptRunner::state_may_have_changed() {
  if (!waiting_until_) {
    return;
  }
  if (state_() == script_->statements[pc_].state) {
    waiting_until_ = false;
    until_timeout_.cancel();
    ++pc_;
    step_timer_.arm_in(0);
  }
}

void ScriptRunner::until_timed_out() {
  const Statement &st = script_->statements[pc_];
  machine_.stop(StopReason::UntilTimeout,
                "until state=" + std::to_string(st.state) +
                    " timed out (script line " + std::to_string(st.line) + ")");
}

void ScriptRunner::time_limit() {
  if (done_ || script_ == nullptr) {
    machine_.stop(StopReason::TimeLimit, "time limit reached");
  }
  machine_.stop(StopReason::TimeLimit,
                "time limit reached before the script's end");
}

void ScriptRunner::archive_state(StateArchive &a) {
  a(pc_, waiting_until_, done_, until_, press_times_);
}

} // namespace sim
