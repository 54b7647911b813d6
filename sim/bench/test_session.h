// Runs a script's test blocks one after the other, each from its own
// power-up, and keeps what each gave: passed or the failure's message, its
// bench and wall time, and the serial text it received.
#pragma once

#include <string>
#include <vector>

#include "bench.h"

namespace sim {

struct TestOutcome {
  std::string name;
  int line = 0; // the block's `test` line (0: a script without blocks)
  bool passed = false;
  std::string failure; // why it did not pass
  RunResult result;
  double bench_seconds = 0;
  double wall_seconds = 0;
  std::string serial; // what the link carried (the tail of a long run)
};

class TestSession {
public:
  // The serial text kept per block.
  static constexpr std::size_t kSerialKept = 64 * 1024;

  explicit TestSession(Bench &bench);
  TestSession(const TestSession &) = delete;
  TestSession &operator=(const TestSession &) = delete;

  // Every block of `script` (or the script itself as one test named
  // `name`); `until` as for Bench::run, per block.
  const std::vector<TestOutcome> &run(const Script &script,
                                      const std::string &name, Time until);
  const std::vector<TestOutcome> &outcomes() const {
    return outcomes_;
  }
  int failures() const;

private:
  TestOutcome run_one(const Script &script, const std::string &name, int line,
                      Time until);

  Bench &bench_;
  std::vector<TestOutcome> outcomes_;
  std::string serial_;
};

// The one-line reason a run did not do what its script asked.
std::string failure_of(const RunResult &result);

} // namespace sim
