// Reads the instrument's reports from the bytes of its serial link as they
// arrive: step (`Vitesse = [...]`), harmonic (`F`, `Gain`, `Phase`) and
// regulation runs (the `ddd, dddd` trace lines), with trace lines that fall
// between a report's pieces taken out of it.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/sim_time.h"
#include "expectation.h"

namespace sim {

class StateArchive;

struct Report {
  ReportKind kind = ReportKind::Step;
  Time completed = 0;
  std::vector<double> vitesse;        // step
  std::vector<double> f, gain, phase; // harmonic
  std::vector<double> duty, speed;    // regulation
  // A field as the scripts name it (`samples`, `Vitesse` with an index);
  // nullopt with `why` when there is no such value.
  std::optional<double> field(const std::string &name, int index,
                              std::string &why) const;
  void archive_state(StateArchive &a);
};

class ReportReader {
public:
  // A regulation run ends once the instrument has left the regulation and
  // no trace line came for this long (the last one on its way). While it
  // regulates, a report may hold the link (and drop the lines) for longer.
  static constexpr Time kRegulationQuiet = 5 * kMillisecond;

  void reset();
  void archive_state(StateArchive &a);
  void byte(std::uint8_t b, Time now);
  // Whether the instrument regulates now (its state).
  void set_regulating(bool on) {
    regulating_ = on;
  }
  // Closes a regulation run quiet since kRegulationQuiet.
  void tick(Time now);
  // A regulation run is being read (its end waits for the state).
  bool regulation_open() const {
    return regulation_.has_value();
  }
  // When a regulation run in progress closes, if no line comes first.
  std::optional<Time> regulation_closes() const;

  // The oldest report of that kind not taken yet.
  std::optional<Report> take(ReportKind kind);
  // Reports completed since power-up, of each kind (messages).
  int completed(ReportKind kind) const;

private:
  bool parse_vector(const std::string &head, std::vector<double> &out);
  void close_regulation();

  std::string text_; // what is not a trace line, since the last report
  std::deque<Report> ready_;
  std::optional<Report> regulation_;
  Time last_trace_ = 0;
  bool regulating_ = false;
  int completed_[3] = {0, 0, 0};
  std::optional<Report> harmonic_; // F and Gain read, Phase to come
};

} // namespace sim
