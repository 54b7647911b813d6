// Watches the bench for a script's expectations and judges them.
// GCC 12 warns falsely inside std::regex's automaton when built with the
// sanitizers (a std::function moved out of a temporary).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "expectation_watch.h"

#include "core/state_archive.h"

#include <cmath>
#include <cstdio>

#include "bench.h"
#include "oled_view.h"

namespace sim {
namespace {

// Bounds the memory a long run takes. The received text is cut back to this size only once it
// passes twice that, so the erase is rare and a text of up to 4096 characters can still be found
// across a cut.
constexpr std::size_t kTailKept = 4096;

std::string quoted_excerpt(const std::string &text) {
  return "\"" + excerpt(text) + "\"";
}

std::string number_text(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", v);
  return text;
}

// An empty line doesn't match, even for a pattern that accepts nothing, such as ^$.
bool line_matches(const Expectation &e, const std::string &line) {
  return !line.empty() && std::regex_search(line, *e.pattern);
}

} // namespace

ExpectationWatch::ExpectationWatch(Bench &bench) : bench_(bench) {}

void ExpectationWatch::reset() {
  reports_.reset();
  screen_ = {};
  screen_drawn_ = false;
  since_.clear();
  since_count_ = 0;
  line_.clear();
  last_line_.clear();
  line_matched_ = false;
  serial_ = nullptr;
  for (auto &t : taken_) {
    t.reset();
  }
}

void ExpectationWatch::serial_byte(std::uint8_t b, Time now) {
  reports_.byte(b, now);
  ++since_count_;
  since_.push_back(static_cast<char>(b));
  if (since_.size() > 2 * kTailKept) {
    since_.erase(0, since_.size() - kTailKept);
  }
  if (b == '\n' || b == '\r') {
    // The second character of a CR LF pair ends an empty line; skipping it keeps last_line_ for
    // the failure message.
    if (!line_.empty()) {
      if (serial_ != nullptr && serial_->pattern &&
          line_matches(*serial_, line_)) {
        line_matched_ = true;
      }
      last_line_ = line_;
      line_.clear();
    }
  } else if (line_.size() < kTailKept) {
    // Characters past the limit are dropped, so a pattern sees the first 4096 of a longer line.
    line_.push_back(static_cast<char>(b));
  }
  // A literal text is compared with the end of what came, at each byte, so it is found as its last
  // character arrives and may span several lines.
  if (serial_ != nullptr && !serial_->pattern &&
      since_.size() >= serial_->text.size() &&
      since_.compare(since_.size() - serial_->text.size(), serial_->text.size(),
                     serial_->text) == 0) {
    line_matched_ = true;
  }
}

void ExpectationWatch::screen_updated() {
  screen_ = read_oled_lines(bench_.oled);
  screen_drawn_ = true;
}

// Keeps a pointer to e, which must stay alive until the next begin() or reset(). Serial matching
// starts afresh, but the screen and the reports are kept, so a report that came earlier can still
// be taken.
void ExpectationWatch::begin(const Expectation &e) {
  serial_ = e.kind == Expectation::Kind::Serial ? &e : nullptr;
  since_.clear();
  since_count_ = 0;
  line_.clear();
  last_line_.clear();
  line_matched_ = false;
}

Verdict ExpectationWatch::serial(const Expectation &e, bool final) {
  // A line still without its end is tried only at the final check, since further bytes could
  // change whether the pattern matches.
  if (line_matched_ || (final && e.pattern && line_matches(e, line_))) {
    return {true, ""};
  }
  if (since_count_ == 0) {
    return {false, "nothing received"};
  }
  std::string seen = std::to_string(since_count_) + " bytes received";
  const std::string &last = line_.empty() ? last_line_ : line_;
  if (!last.empty()) {
    seen += ", the last line " + quoted_excerpt(last);
  }
  return {false, seen};
}

Verdict ExpectationWatch::compare(const Expectation &e) {
  std::string why;
  std::optional<double> v;
  if (e.value.report) {
    // Reads the report last taken by an `expect report` of that kind, not one merely received.
    const auto &r = taken_[static_cast<int>(e.value.report_kind)];
    v = r ? r->field(e.value.name, e.value.index, why) : std::nullopt;
  } else {
    v = bench_.machine().firmware().global(e.value.name, e.value.index, why);
  }
  if (!v) {
    return {false, why};
  }
  bool met = false;
  switch (e.op) {
  case Expectation::Op::Equal:
    // With the default tolerance of 0 this is exact equality; 1.5 within 0.1 accepts 1.45 and
    // refuses 1.7.
    met = std::fabs(*v - e.number) <= e.tolerance;
    break;
  case Expectation::Op::Less:
    met = *v < e.number;
    break;
  case Expectation::Op::Greater:
    met = *v > e.number;
    break;
  }
  return {met, e.value.text + " is " + number_text(*v)};
}

Verdict ExpectationWatch::check(const Expectation &e, bool final) {
  using K = Expectation::Kind;
  switch (e.kind) {
  case K::Serial:
    return serial(e, final);
  case K::Screen: {
    if (!screen_drawn_) {
      return {false, "the panel has not been drawn"};
    }
    for (int i = 0; i < 4; ++i) {
      if (e.screen_line != 0 && e.screen_line != i + 1) {
        continue;
      }
      const std::string &l = screen_[static_cast<std::size_t>(i)];
      // A pattern may match part of a line, a text must equal the whole of it.
      if (e.pattern ? std::regex_search(l, *e.pattern) : l == e.text) {
        return {true, ""};
      }
    }
    if (e.screen_line != 0) {
      return {false,
              "line " + std::to_string(e.screen_line) + " shows " +
                  quoted_excerpt(
                      screen_[static_cast<std::size_t>(e.screen_line - 1)])};
    }
    std::string seen = "the panel shows";
    for (const std::string &l : screen_) {
      seen += " " + quoted_excerpt(l);
    }
    return {false, seen};
  }
  case K::Leds: {
    const std::string bar = LedBar::bar_text(bench_.leds.pattern());
    return {bar == e.text, "the LEDs show \"" + bar + "\""};
  }
  case K::PinDuty: {
    const double duty = 100.0 * bench_.chip.tim17.duty();
    return {std::fabs(duty - e.number) <= e.tolerance,
            "PB9's duty is " + number_text(duty) + "%" +
                (bench_.chip.tim17.output_enabled() ? "" : " (output off)")};
  }
  case K::PinLevel: {
    const bool high = bench_.pin_level(e.port, e.pin);
    return {high == e.high, std::string("P") + e.port + std::to_string(e.pin) +
                                " is " + (high ? "high" : "low")};
  }
  case K::Compare:
    return compare(e);
  case K::Report: {
    auto &slot = taken_[static_cast<int>(e.report)];
    // Taking a report uses it up, so a second `expect report step` needs another one. The slot
    // then holds the new report for later comparisons; a failed check leaves the old one there.
    if (auto r = reports_.take(e.report)) {
      slot = std::move(r);
      return {true, ""};
    }
    return {false, "no " + std::string(report_kind_name(e.report)) +
                       " report came (" +
                       std::to_string(reports_.completed(e.report)) +
                       " since power-up, all taken before)"};
  }
  // Nothing is examined here and the verdict is false in every case, so a stop has to be
  // recognised by whoever runs the script.
  case K::Stop:
    return {false, "the firmware is still running"};
  }
  return {false, "?"};
}

void ExpectationWatch::archive_state(StateArchive &a) {
  a(reports_, screen_, screen_drawn_, since_, since_count_, line_, last_line_,
    line_matched_, serial_, taken_);
}

} // namespace sim
