/*
 * Rewrites one status line on a terminal while a long scripted run goes on. The constructor hooks
 * check() to the machine's exception returns, check() limits how often the wall clock is read, and
 * draw() prints; the destructor wipes the line. The hook holds `this`, so the bench must not run
 * once the object is gone.
 */
#include "progress.h"

#include <unistd.h>

#include "bench/bench.h"

namespace sim::app {
namespace {
// Bench time between looks at the wall clock, and wall time between lines.
constexpr Time kCheckEvery = 10 * kMillisecond;
constexpr auto kDrawEvery = std::chrono::milliseconds(200);
} // namespace

// A press adds no time. "wait 2s; until state=3 timeout 5s" gives 7 s, and only as a bound. A
// limit of 10 s makes the total 10 s and no longer a bound, while one of 3 s changes nothing.
RunLength run_length(const Script &script, Time until) {
  RunLength length;
  for (const Statement &st : script.statements) {
    if (st.kind == Statement::Kind::Expect) {
      // An expectation may hold long before its timeout.
      length.total += st.expect.timeout;
      length.bound = length.bound || st.expect.timeout != 0;
    } else if (st.kind != Statement::Kind::Press) {
      length.total += st.duration;
    }
    length.bound = length.bound || st.kind == Statement::Kind::Until;
  }
  if (until > length.total) {
    length.total = until;
    length.bound = false;
  }
  return length;
}

Progress::Progress(Bench &bench, RunLength length, std::FILE *to)
    : bench_(bench), length_(length), to_(to) {
  shown_ = length.total >= kShownFrom && ::isatty(::fileno(to)) == 1;
  if (!shown_) {
    return;
  }
  start_ = Clock::now();
  last_draw_ = start_;
  bench.machine().on_exception_return([this](int) { check(); });
}

Progress::~Progress() {
  if (drawn_) {
    std::fprintf(to_, "\r\033[K");
    std::fflush(to_);
  }
}

void Progress::check() {
  const Time now = bench_.now();
  // This runs at every exception return, so the bench time is compared first and the wall clock is
  // looked at no more than once per 10 ms of bench time.
  if (now < next_check_) {
    return;
  }
  next_check_ = now + kCheckEvery;
  if (Clock::now() - last_draw_ >= kDrawEvery) {
    draw();
  }
}

void Progress::draw() {
  last_draw_ = Clock::now();
  const double bench_s = static_cast<double>(bench_.now()) / kSecond;
  const double total_s = static_cast<double>(length_.total) / kSecond;
  const double wall_s =
      std::chrono::duration<double>(last_draw_ - start_).count();
  // The average since the start: 20 s of 60 s after 4 s of wall time is x5, with (60 - 20) / 5 = 8
  // s left.
  const double speed = wall_s > 0 ? bench_s / wall_s : 0;
  const double left = speed > 0 ? (total_s - bench_s) / speed : 0;
  std::fprintf(to_,
               "\r\033[Kveltrano-sim: bench %.1f s of %s%.1f s, x%.0f real "
               "time, %.0f s left%s",
               bench_s, length_.bound ? "at most " : "", total_s, speed,
               left > 0 ? left : 0.0, length_.bound ? " at most" : "");
  std::fflush(to_);
  drawn_ = true;
}

} // namespace sim::app
