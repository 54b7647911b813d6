// Runs a script's test blocks, each from its own power-up.
#include "test_session.h"

#include <chrono>
#include <cstdio>

namespace sim {

std::string failure_of(const RunResult &result) {
  if (result.ok()) {
    return "";
  }
  // An expectation's detail already names the script line and the times, so it needs no prefix.
  if (result.reason == StopReason::ExpectFailed) {
    return result.detail;
  }
  char at[64];
  std::snprintf(at, sizeof at, "stopped at %.6f s: ",
                static_cast<double>(result.end) / kSecond);
  return at + std::string(stop_reason_name(result.reason)) + " (" +
         result.detail + ")";
}

TestSession::TestSession(Bench &bench) : bench_(bench) {
  // Registered once for the session's life; run_one empties the buffer between blocks.
  bench_.terminal.on_byte([this](std::uint8_t b) {
    serial_.push_back(static_cast<char>(b));
    // Trimming only at twice the kept size, 128 KiB down to 64 KiB, avoids moving the whole buffer
    // for each byte of a long run.
    if (serial_.size() > 2 * kSerialKept) {
      serial_.erase(0, serial_.size() - kSerialKept);
    }
  });
}

TestOutcome TestSession::run_one(const Script &script, const std::string &name,
                                 int line, Time until) {
  serial_.clear();
  const auto start = std::chrono::steady_clock::now();
  TestOutcome o;
  o.name = name;
  o.line = line;
  o.result = bench_.run(script, until);
  o.wall_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  o.bench_seconds = static_cast<double>(o.result.end) / kSecond;
  o.passed = o.result.ok();
  o.failure = failure_of(o.result);
  // Between trims the buffer may hold more than is kept, so the tail is cut here once more.
  o.serial = serial_.size() > kSerialKept
                 ? serial_.substr(serial_.size() - kSerialKept)
                 : serial_;
  return o;
}

// The returned reference is to the session's own list, which the next run clears.
const std::vector<TestOutcome> &
TestSession::run(const Script &script, const std::string &name, Time until) {
  outcomes_.clear();
  if (script.tests.empty()) {
    outcomes_.push_back(run_one(script, name, 0, until));
    return outcomes_;
  }
  for (std::size_t i = 0; i < script.tests.size(); ++i) {
    // The copy has to live through run_one, as the runner holds only a pointer to its script. A
    // failed block does not keep the later ones from running.
    const Script block = script.block(i);
    outcomes_.push_back(
        run_one(block, script.tests[i].name, script.tests[i].line, until));
  }
  return outcomes_;
}

int TestSession::failures() const {
  int n = 0;
  for (const TestOutcome &o : outcomes_) {
    n += o.passed ? 0 : 1;
  }
  return n;
}

} // namespace sim
