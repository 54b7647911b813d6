// Runs a script on the bench: presses the buttons, waits, follows the
// instrument's state for `until` statements and judges `expect` statements
// (waiting for them up to their timeout); ends the run at the script's end,
// or at the time limit, whichever is later, or at the first expectation
// that does not hold.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "buttons.h"
#include "core/machine.h"
#include "expectation_watch.h"
#include "script.h"

namespace sim {

class StateArchive;
class Bench;

class ScriptRunner {
public:
  explicit ScriptRunner(Bench &bench);
  ScriptRunner(const ScriptRunner &) = delete;
  ScriptRunner &operator=(const ScriptRunner &) = delete;

  // From time 0 of a run; `until` (0: none) is the time limit.
  void start(const Script &script, Time until);
  bool done() const {
    return done_;
  }
  // The run has ended: nothing waits any more, and nothing refers to the
  // script, which may go.
  void end();
  // The script waits for the firmware to stop in Error_Handler.
  bool expecting_stop() const;
  // When the script pressed a button, this run.
  const std::vector<Time> &press_times() const {
    return press_times_;
  }
  // The state may have changed (after every exception return).
  void state_may_have_changed();
  // Where the script stands (the same script on both sides).
  void archive_state(StateArchive &a);
  void serial_byte(std::uint8_t b);
  void screen_updated();

private:
  void step();
  void time_limit();
  void until_timed_out();
  void expect_timed_out();
  // The current expectation holds: on to the next statement.
  void recheck();
  void next_statement();
  void arm_regulation_close();
  [[noreturn]] void fail(const Statement &st, const std::string &seen);

  Bench &bench_;
  Machine &machine_;
  ExpectationWatch watch_;
  const Script *script_ = nullptr;
  std::size_t pc_ = 0;
  bool waiting_until_ = false;
  bool waiting_expect_ = false;
  Time expect_began_ = 0;
  bool done_ = false;
  Time until_ = 0;
  std::vector<Time> press_times_;
  Timer step_timer_;
  Timer until_timeout_;
  Timer expect_timeout_;
  Timer regulation_close_;
  Timer limit_timer_;
};

} // namespace sim
