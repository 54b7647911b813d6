// What a bench script's expectations look at, kept as the run goes: the
// serial bytes since the expectation began, the panel's text as of its last
// complete redraw, the reports read off the link; and the verdict on one
// expectation now, with what was seen when it does not hold.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "expectation.h"
#include "report_reader.h"

namespace sim {

class Bench;
class StateArchive;

struct Verdict {
  bool met = false;
  std::string seen; // what was there instead, for the message
};

class ExpectationWatch {
public:
  explicit ExpectationWatch(Bench &bench);

  // Power-up: nothing received, nothing shown, no report.
  void reset();
  void serial_byte(std::uint8_t b, Time now);
  // A redraw of the whole panel has completed.
  void screen_updated();

  // From now on, for `e` (serial text counts from here; a report is the
  // next one not yet expected).
  void begin(const Expectation &e);
  // No expectation any more (the run has ended).
  void idle() {
    serial_ = nullptr;
  }
  // Does `e` hold now? `final` at its timeout: a partial serial line is
  // matched too.
  Verdict check(const Expectation &e, bool final);

  ReportReader &reports() {
    return reports_;
  }
  // The report a block's last `expect report KIND` took.
  const std::optional<Report> &expected(ReportKind kind) const {
    return taken_[static_cast<int>(kind)];
  }
  const std::array<std::string, 4> &screen() const {
    return screen_;
  }

  // What it has read and where each expectation stands.
  void archive_state(StateArchive &a);

private:
  Verdict serial(const Expectation &e, bool final);
  Verdict compare(const Expectation &e);

  Bench &bench_;
  ReportReader reports_;
  std::array<std::string, 4> screen_{};
  bool screen_drawn_ = false;
  // Serial since the expectation began: the bytes (the tail), their count,
  // the line being received and the last complete one.
  std::string since_;
  std::uint64_t since_count_ = 0;
  std::string line_;
  std::string last_line_;
  bool line_matched_ = false;
  const Expectation *serial_ = nullptr;
  std::array<std::optional<Report>, 3> taken_{};
};

} // namespace sim
