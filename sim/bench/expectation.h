// What an `expect` statement of a bench script checks, read from its words:
// serial text, the panel, the LED bar, a pin, the state, a firmware global
// or a report's value, and how long it may wait for it.
#pragma once

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "core/sim_time.h"

namespace sim {

enum class ReportKind { Step, Harmonic, Regulation };
const char *report_kind_name(ReportKind kind);

// A number the script compares: a firmware global (`etat`, `Vitesse[3]`),
// or a field of a report the block has expected (`report.step.samples`).
struct ValueName {
  std::string text; // as written, for messages
  bool report = false;
  ReportKind report_kind = ReportKind::Step;
  std::string name; // the global, or the report's field
  int index = -1;   // -1: not an array element
};

struct Expectation {
  enum class Kind {
    Serial,   // a text or a line matching a pattern, from now on
    Screen,   // a panel line equal to a text, or any line matching
    Leds,     // the LED bar's pattern
    PinDuty,  // PB9's PWM duty in percent
    PinLevel, // a pin high or low
    Compare,  // a global or a report's value against a number
    Report,   // a whole report on the serial link
    Stop,     // the firmware stopping in Error_Handler
  };
  enum class Op { Equal, Less, Greater };

  Kind kind = Kind::Serial;
  std::string text; // serial or screen text, LED pattern
  std::shared_ptr<const std::regex> pattern; // null: `text` is literal
  int screen_line = 0;                       // 1 to 4; 0: any line
  char port = 'A';
  int pin = 0;
  bool high = false;
  ValueName value;
  Op op = Op::Equal;
  double number = 0;
  double tolerance = 0; // with Equal: |seen - number| <= tolerance
  ReportKind report = ReportKind::Step;
  Time timeout = 0;   // 0: checked once, at once
  std::string source; // the statement as written
};

// Splits a statement into words, a "quoted text" (\" and \\ escapes) or
// a /pattern/ (\/ escape) each one word with its quotes or slashes kept.
// Throws ScriptError on an unclosed one.
std::vector<std::string> statement_words(const std::string &statement,
                                         int line);
// The text of a "quoted" word, its escapes resolved.
std::string unquote(const std::string &word);

// `words` without the leading "expect"; throws ScriptError.
Expectation parse_expectation(const std::vector<std::string> &words, int line);

// The default waits: those that wait for the instrument to send or show
// something.
constexpr Time kDefaultExpectTimeout = 2 * kSecond;

} // namespace sim
