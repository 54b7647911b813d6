// Where a long run is: bench time of the total, speed over real time and
// time left, on standard error when it is a terminal (nothing otherwise).
#pragma once

#include <chrono>
#include <cstdio>

#include "bench/script.h"

namespace sim {
class Bench;
}

namespace sim::app {

// The run's length: the time limit, or the script's waits and the
// time-outs of its `until`s and `expect`s (then only a bound), whichever is
// longer.
struct RunLength {
  Time total = 0;
  bool bound = false; // an `until` may end sooner
};
RunLength run_length(const Script &script, Time until);

class Progress {
public:
  // Runs of this bench time and longer show their progress.
  static constexpr Time kShownFrom = 10 * kSecond;

  // Shown on `to` if it is a terminal and the run is long enough. It
  // watches the bench's exception returns: it lives as long as the run.
  Progress(Bench &bench, RunLength length, std::FILE *to = stderr);
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;
  // Clears the line.
  ~Progress();

private:
  using Clock = std::chrono::steady_clock;
  void check();
  void draw();

  Bench &bench_;
  RunLength length_;
  std::FILE *to_;
  bool shown_ = false;
  bool drawn_ = false;
  Time next_check_ = 0;
  Clock::time_point start_;
  Clock::time_point last_draw_;
};

} // namespace sim::app
