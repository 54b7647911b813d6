// Runs a bench script's statements in bench time.
#include "script_runner.h"

#include "core/state_archive.h"

#include <cstdio>
#include <string>

#include "bench.h"

namespace sim {

// The timers' callbacks capture this object and run from the machine's scheduler; one resumes
// step, the others end a wait or the run.
ScriptRunner::ScriptRunner(Bench &bench)
    : bench_(bench), machine_(bench.machine()), watch_(bench),
      step_timer_(machine_.scheduler(), [this] { step(); }),
      until_timeout_(machine_.scheduler(), [this] { until_timed_out(); }),
      expect_timeout_(machine_.scheduler(), [this] { expect_timed_out(); }),
      regulation_close_(machine_.scheduler(),
                        [this] {
                          // A regulation report closes through silence, so no byte arrives to
                          // trigger this. The tick comes first so that recheck judges the updated
                          // reports; if the expectation is met, next_statement cancels the timer
                          // just armed.
                          watch_.reports().tick(machine_.now());
                          arm_regulation_close();
                          recheck();
                        }),
      limit_timer_(machine_.scheduler(), [this] { time_limit(); }) {}

// Keeps a pointer to the script, not a copy, so the script has to live until the run is over.
void ScriptRunner::start(const Script &script, Time until) {
  script_ = &script;
  pc_ = 0;
  waiting_until_ = false;
  waiting_expect_ = false;
  done_ = false;
  until_ = until;
  press_times_.clear();
  watch_.reset();
  step_timer_.arm_at(0);
  if (until != 0) {
    limit_timer_.arm_at(until);
  }
}

void ScriptRunner::end() {
  waiting_until_ = false;
  waiting_expect_ = false;
  watch_.idle();
  // A timer left armed would call a handler that reads the script, which may be gone by then.
  for (Timer *t : {&step_timer_, &until_timeout_, &expect_timeout_,
                   &regulation_close_, &limit_timer_}) {
    t->cancel();
  }
}

// The flag is tested first because pc_ can stand one past the last statement when nothing waits.
bool ScriptRunner::expecting_stop() const {
  return waiting_expect_ &&
         script_->statements[pc_].expect.kind == Expectation::Kind::Stop;
}

// Runs statements until one waits.
void ScriptRunner::step() {
  // Statements that do not wait run back to back at one instant of bench time. A wait moves pc_ on
  // before it returns; until and expect leave it on themselves, because the handlers that end them
  // read the statement through it.
  while (pc_ < script_->statements.size()) {
    const Statement &st = script_->statements[pc_];
    switch (st.kind) {
    case Statement::Kind::Press:
      press_times_.push_back(machine_.now());
      bench_.buttons.press(st.button, st.bounce);
      ++pc_;
      break;
    case Statement::Kind::Wait:
      ++pc_;
      step_timer_.arm_in(st.duration);
      return;
    case Statement::Kind::Until:
      if (bench_.state() == st.state) {
        ++pc_;
        break;
      }
      waiting_until_ = true;
      until_timeout_.arm_in(st.duration);
      return;
    case Statement::Kind::Expect: {
      watch_.begin(st.expect);
      // Without a timeout this first check is also the final one, and fail does not return.
      const Verdict v = watch_.check(st.expect, st.expect.timeout == 0);
      if (v.met) {
        ++pc_;
        break;
      }
      if (st.expect.timeout == 0) {
        fail(st, v.seen);
      }
      waiting_expect_ = true;
      expect_began_ = machine_.now();
      expect_timeout_.arm_in(st.expect.timeout);
      arm_regulation_close();
      return;
    }
    }
  }
  // With a time limit the run goes on after the last statement: a script finished at 4 s under a
  // 10 s limit ends at 10 s, through time_limit.
  done_ = true;
  if (until_ == 0 || machine_.now() >= until_) {
    machine_.stop(StopReason::ScriptDone, "script done");
  }
}

// A regulation report completes when its trace lines stop.
void ScriptRunner::arm_regulation_close() {
  if (!waiting_expect_) {
    return;
  }
  const Expectation &e = script_->statements[pc_].expect;
  if (e.kind != Expectation::Kind::Report ||
      e.report != ReportKind::Regulation) {
    return;
  }
  if (const auto at = watch_.reports().regulation_closes()) {
    // A closing time already past is moved up to now.
    regulation_close_.arm_at(std::max(*at, machine_.now()));
  }
}

void ScriptRunner::recheck() {
  if (!waiting_expect_) {
    return;
  }
  const Statement &st = script_->statements[pc_];
  if (watch_.check(st.expect, false).met) {
    next_statement();
  }
}

// The statement waited on is over, from an event: nothing waits any more.
void ScriptRunner::next_statement() {
  waiting_until_ = false;
  waiting_expect_ = false;
  for (Timer *t : {&until_timeout_, &expect_timeout_, &regulation_close_}) {
    t->cancel();
  }
  ++pc_;
  // The next statement runs at the same bench time but from its own event, not inside the byte or
  // state change being handled.
  step_timer_.arm_in(0);
}

// The regulation's state: 7 (the PI law runs).
constexpr int kRegulating = 7;

void ScriptRunner::state_may_have_changed() {
  if (watch_.reports().regulation_open()) {
    watch_.reports().set_regulating(bench_.state() == kRegulating);
  }
  if (waiting_until_) {
    if (bench_.state() == script_->statements[pc_].state) {
      next_statement();
    }
    return;
  }
  arm_regulation_close();
  recheck();
}

void ScriptRunner::serial_byte(std::uint8_t b) {
  watch_.serial_byte(b, machine_.now());
  if (waiting_expect_) {
    arm_regulation_close();
    recheck();
  }
}

void ScriptRunner::screen_updated() {
  watch_.screen_updated();
  recheck();
}

void ScriptRunner::expect_timed_out() {
  const Statement &st = script_->statements[pc_];
  // The final check may still be met, so the timeout alone is not a failure.
  const Verdict v = watch_.check(st.expect, true);
  if (v.met) {
    next_statement();
    return;
  }
  fail(st, v.seen);
}

void ScriptRunner::fail(const Statement &st, const std::string &seen) {
  char when[96];
  if (st.expect.timeout == 0) {
    std::snprintf(when, sizeof when, "at %.6f s",
                  static_cast<double>(machine_.now()) / kSecond);
  } else {
    // A 2 s timeout begun at 1 s reads "for 2 s (1.000000 s to 3.000000 s)".
    std::snprintf(when, sizeof when, "for %g s (%.6f s to %.6f s)",
                  static_cast<double>(st.expect.timeout) / kSecond,
                  static_cast<double>(expect_began_) / kSecond,
                  static_cast<double>(machine_.now()) / kSecond);
  }
  machine_.stop(StopReason::ExpectFailed,
                "script line " + std::to_string(st.line) + ": " +
                    st.expect.source + " did not hold " + when + ": " + seen);
}

void ScriptRunner::until_timed_out() {
  const Statement &st = script_->statements[pc_];
  machine_.stop(StopReason::UntilTimeout,
                "until state=" + std::to_string(st.state) +
                    " timed out (script line " + std::to_string(st.line) + ")");
}

void ScriptRunner::time_limit() {
  // Both cases stop with the reason TimeLimit; only the detail text tells a finished script from
  // an unfinished one.
  if (done_ || script_ == nullptr) {
    machine_.stop(StopReason::TimeLimit, "time limit reached");
  }
  machine_.stop(StopReason::TimeLimit,
                "time limit reached before the script's end");
}

void ScriptRunner::archive_state(StateArchive &a) {
  a(pc_, waiting_until_, waiting_expect_, expect_began_, done_, until_,
    press_times_, watch_);
}

} // namespace sim
