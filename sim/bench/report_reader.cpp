// Reads the reports out of the serial stream.
#include "report_reader.h"

#include "core/state_archive.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace sim {
namespace {

constexpr std::size_t kTraceLine = 11; // "ddd, dddd\r\n"
constexpr std::size_t kTextKept = 4096;

// The caller makes sure that from + n stays within the string; there is no bounds check here.
bool digits(const std::string &s, std::size_t from, std::size_t n) {
  for (std::size_t i = from; i < from + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

// The end of `s` is a trace line: the report's own lines end LF CR, a trace
// line CR LF.
bool ends_with_trace_line(const std::string &s) {
  if (s.size() < kTraceLine) {
    return false;
  }
  // In "042, 1234\r\n" the duty digits sit at offsets 0 to 2, the separator at 3, the speed digits
  // at 5 to 8 and the line end at 9.
  const std::size_t at = s.size() - kTraceLine;
  return digits(s, at, 3) && s.compare(at + 3, 2, ", ") == 0 &&
         digits(s, at + 5, 4) && s.compare(at + 9, 2, "\r\n") == 0;
}

} // namespace

// Within a kind, a name that matches no earlier test takes the last choice: a Step report answers
// with its maximum for whatever is not samples, Vitesse, first, last or min. Only indexed values
// and empty vectors are refused here.
std::optional<double> Report::field(const std::string &name, int index,
                                    std::string &why) const {
  auto element = [&](const std::vector<double> &v) -> std::optional<double> {
    if (index < 0 || static_cast<std::size_t>(index) >= v.size()) {
      why = name + "[" + std::to_string(index) + "] is past the report's " +
            std::to_string(v.size()) + " values";
      return std::nullopt;
    }
    return v[static_cast<std::size_t>(index)];
  };
  auto scalar = [&](const std::vector<double> &v,
                    char which) -> std::optional<double> {
    if (v.empty()) {
      why = "the report holds no values";
      return std::nullopt;
    }
    switch (which) {
    case 'f':
      return v.front();
    case 'l':
      return v.back();
    case 'n':
      return *std::min_element(v.begin(), v.end());
    default:
      return *std::max_element(v.begin(), v.end());
    }
  };
  switch (kind) {
  case ReportKind::Step:
    if (name == "samples") {
      return static_cast<double>(vitesse.size());
    }
    if (name == "Vitesse") {
      return element(vitesse);
    }
    return scalar(vitesse, name == "first"  ? 'f'
                           : name == "last" ? 'l'
                           : name == "min"  ? 'n'
                                            : 'x');
  case ReportKind::Harmonic:
    if (name == "points") {
      return static_cast<double>(f.size());
    }
    return element(name == "F" ? f : name == "Gain" ? gain : phase);
  case ReportKind::Regulation:
    if (name == "samples") {
      return static_cast<double>(speed.size());
    }
    if (name == "duty" || name == "speed") {
      return element(name == "duty" ? duty : speed);
    }
    if (name == "duty_last") {
      return scalar(duty, 'l');
    }
    return scalar(speed, name == "speed_last"  ? 'l'
                         : name == "speed_min" ? 'n'
                                               : 'x');
  }
  why = "no such field";
  return std::nullopt;
}

void ReportReader::reset() {
  text_.clear();
  ready_.clear();
  regulation_.reset();
  harmonic_.reset();
  last_trace_ = 0;
  regulating_ = false;
  std::fill(std::begin(completed_), std::end(completed_), 0);
}

void ReportReader::byte(std::uint8_t b, Time now) {
  // Must run before the byte is stored: a run whose quiet time is over closes first, so a late
  // trace line opens a new run instead of extending the old one.
  tick(now);
  text_.push_back(static_cast<char>(b));
  if (ends_with_trace_line(text_)) {
    const std::size_t at = text_.size() - kTraceLine;
    // atof stops at the first character that is not part of a number, so the comma ends the duty
    // and the CR ends the speed: "042, 1234" gives 42 and 1234.
    const double duty = std::atof(text_.c_str() + at);
    const double speed = std::atof(text_.c_str() + at + 5);
    // Only the trace line goes. The text before it then joins the bytes still to come, so a vector
    // interrupted by a trace line can still be parsed whole.
    text_.erase(at);
    if (!regulation_) {
      regulation_ = Report{};
      regulation_->kind = ReportKind::Regulation;
    }
    regulation_->duty.push_back(duty);
    regulation_->speed.push_back(speed);
    last_trace_ = now;
    return;
  }
  if (b != ';') {
    // Bounds the text when no vector completes: at 4097 characters the oldest are dropped and the
    // last 2048 stay. A vector whose head has been dropped can no longer be read.
    if (text_.size() > kTextKept) {
      text_.erase(0, text_.size() - kTextKept / 2);
    }
    return;
  }
  Report r;
  // The heads are tried in turn on the same text, which works because parse_vector() clears text_
  // only when it succeeds.
  if (parse_vector("Vitesse = [", r.vitesse)) {
    r.kind = ReportKind::Step;
    r.completed = now;
    ready_.push_back(std::move(r));
    ++completed_[static_cast<int>(ReportKind::Step)];
  } else if (parse_vector("F = [", r.f)) {
    // A new F vector starts the harmonic report afresh and discards one still waiting for its
    // Phase. Gain and Phase are looked for only while such a report is open.
    harmonic_ = Report{};
    harmonic_->kind = ReportKind::Harmonic;
    harmonic_->f = std::move(r.f);
  } else if (harmonic_ && parse_vector("Gain = [", harmonic_->gain)) {
  } else if (harmonic_ && parse_vector("Phase = [", harmonic_->phase)) {
    harmonic_->completed = now;
    ready_.push_back(std::move(*harmonic_));
    harmonic_.reset();
    ++completed_[static_cast<int>(ReportKind::Harmonic)];
  }
}

// `head` then numbers separated by ", " then "]" and the ';' just received;
// the text up to the ';' is used up, report or not.
bool ReportReader::parse_vector(const std::string &head,
                                std::vector<double> &out) {
  // Searching from the back picks the latest head, so the remains of an earlier, broken vector are
  // passed over.
  const std::size_t start = text_.rfind(head);
  if (start == std::string::npos || text_.size() < 2 ||
      text_[text_.size() - 2] != ']') {
    return false;
  }
  // For "F = [1, 2];" the length is 11 - 2 - 0 - 5 = 4, which leaves "1, 2". It cannot go below
  // zero, since the ']' tested above has to lie after the head.
  const std::string body =
      text_.substr(start + head.size(), text_.size() - 2 - start - head.size());
  std::vector<double> values;
  const char *p = body.c_str();
  const char *end = p + body.size();
  // An empty body skips the loop and counts as a vector with no values.
  while (p < end) {
    char *after = nullptr;
    const double v = std::strtod(p, &after);
    if (after == p) {
      return false;
    }
    values.push_back(v);
    p = after;
    if (p < end) {
      if (end - p < 2 || p[0] != ',' || p[1] != ' ') {
        return false;
      }
      p += 2;
    }
  }
  // Reached only when the whole body parsed, so a failure leaves the caller's vector as it was.
  out = std::move(values);
  text_.clear();
  return true;
}

void ReportReader::tick(Time now) {
  if (regulation_ && !regulating_ && now >= last_trace_ + kRegulationQuiet) {
    close_regulation();
  }
}

std::optional<Time> ReportReader::regulation_closes() const {
  if (!regulation_ || regulating_) {
    return std::nullopt;
  }
  // The same moment that tick() tests, so a tick at this time closes the run.
  return last_trace_ + kRegulationQuiet;
}

void ReportReader::close_regulation() {
  // The run is dated by its last trace line, not by the tick that noticed the silence: a last line
  // at 100 ms closes at 105 ms at the earliest, yet completed is 100 ms.
  regulation_->completed = last_trace_;
  ready_.push_back(std::move(*regulation_));
  regulation_.reset();
  ++completed_[static_cast<int>(ReportKind::Regulation)];
}

std::optional<Report> ReportReader::take(ReportKind kind) {
  // Reports are queued in order of completion, so the first match is the oldest. Other kinds keep
  // their places, and completed() still counts a report after it is taken.
  const auto it =
      std::find_if(ready_.begin(), ready_.end(),
                   [kind](const Report &r) { return r.kind == kind; });
  if (it == ready_.end()) {
    return std::nullopt;
  }
  Report r = std::move(*it);
  ready_.erase(it);
  return r;
}

int ReportReader::completed(ReportKind kind) const {
  return completed_[static_cast<int>(kind)];
}

void Report::archive_state(StateArchive &a) {
  a(kind, completed, vitesse, f, gain, phase, duty, speed);
}

void ReportReader::archive_state(StateArchive &a) {
  a(text_, ready_, regulation_, last_trace_, regulating_, completed_,
    harmonic_);
}

} // namespace sim
