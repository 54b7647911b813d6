// Runs a script on the bench: presses the buttons, waits, and follows the
// instrument's state for `until` statements; ends the run at the script's
// end, or at the time limit, whichever is later.
#pragma once

#include <functional>
#include <vector>

#include "buttons.h"
#include "core/machine.h"
#include "script.h"

namespace sim {

class StateArchive;

class ScriptRunner {
public:
  // `state` reads the instrument's state.
  ScriptRunner(Machine &machine, Buttons &buttons, std::function<int()> state);
  ScriptRunner(const ScriptRunner &) = delete;
  ScriptRunner &operator=(const ScriptRunner &) = delete;

  // From time 0 of a run; `until` (0: none) is the time limit.
  void start(const Script &script, Time until);
  bool done() const {
    return done_;
  }
  // When the script pressed a button, this run.
  const std::vector<Time> &press_times() const {
    return press_times_;
  }
  // The state may have changed (after every exception return).
  void state_may_have_changed();
  // Where the script stands (the same script on both sides).
  void archive_state(StateArchive &a);

private:
  void step();
  void time_limit();
  void until_timed_out();

  Machine &machine_;
  Buttons &buttons_;
  std::function<int()> state_;
  const Script *script_ = nullptr;
  std::size_t pc_ = 0;
  bool waiting_until_ = false;
  bool done_ = false;
  Time until_ = 0;
  std::vector<Time> press_times_;
  Timer step_timer_;
  Timer until_timeout_;
  Timer limit_timer_;
};

} // namespace sim
