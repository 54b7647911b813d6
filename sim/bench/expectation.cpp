// Reads `expect` statements (and splits every statement into words).
// GCC 12 warns falsely inside std::regex's automaton when built with the
// sanitizers (a std::function moved out of a temporary).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "expectation.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "script.h"

namespace sim {

// parse_report_kind() matches script words against these same names, so changing one changes the
// script language as well as the messages.
const char *report_kind_name(ReportKind kind) {
  switch (kind) {
  case ReportKind::Step:
    return "step";
  case ReportKind::Harmonic:
    return "harmonic";
  case ReportKind::Regulation:
    return "regulation";
  }
  return "?";
}

// Quotes and slashes stay on the word because parse_expectation() later tells a text from a
// pattern by them.
std::vector<std::string> statement_words(const std::string &s, int line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < s.size()) {
    if (std::isspace(static_cast<unsigned char>(s[i]))) {
      ++i;
      continue;
    }
    std::string w;
    const char open = s[i];
    if (open == '"' || open == '/') {
      w.push_back(open);
      ++i;
      bool closed = false;
      while (i < s.size()) {
        const char c = s[i++];
        w.push_back(c);
        // An escape is copied with the character after it, so \" or \/ does not close the word.
        // Resolving it is left to unquote() and compile().
        if (c == '\\' && i < s.size()) {
          w.push_back(s[i++]);
        } else if (c == open) {
          closed = true;
          break;
        }
      }
      if (!closed) {
        throw ScriptError(line, w,
                          open == '"' ? "a text with no closing '\"'"
                                      : "a pattern with no closing '/'");
      }
      // Without this check "OK"timeout would silently become two words.
      if (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) {
        throw ScriptError(line, w, "a space belongs after it");
      }
    } else {
      while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) {
        w.push_back(s[i++]);
      }
    }
    words.push_back(std::move(w));
  }
  return words;
}

std::string unquote(const std::string &word) {
  std::string out;
  for (std::size_t i = 1; i + 1 < word.size(); ++i) {
    if (word[i] == '\\' && i + 2 < word.size()) {
      ++i;
      out.push_back(word[i] == 'n' ? '\n' : word[i] == 'r' ? '\r' : word[i]);
    } else {
      out.push_back(word[i]);
    }
  }
  return out;
}

namespace {

// The length test keeps a lone quote from counting as both the opening and the closing one.
bool quoted(const std::string &w) {
  return w.size() >= 2 && w.front() == '"' && w.back() == '"';
}
bool slashed(const std::string &w) {
  return w.size() >= 2 && w.front() == '/' && w.back() == '/';
}

std::shared_ptr<const std::regex> compile(const std::string &w, int line) {
  std::string body;
  // /a\/b/ becomes a/b. The i + 2 bound leaves out the closing slash, so in /a\\/ both backslashes
  // survive and the pattern ends in a literal backslash.
  for (std::size_t i = 1; i + 1 < w.size(); ++i) {
    // "\/" is a slash; every other escape is the pattern's own.
    if (w[i] == '\\' && i + 2 < w.size() && w[i + 1] == '/') {
      continue;
    }
    body.push_back(w[i]);
  }
  if (body.empty()) {
    throw ScriptError(line, w, "an empty pattern matches anything");
  }
  // A bad pattern is reported here with its script line, before a run could try to match with it.
  try {
    return std::make_shared<const std::regex>(body, std::regex::ECMAScript);
  } catch (const std::regex_error &e) {
    throw ScriptError(line, w, std::string("not a pattern: ") + e.what());
  }
}

double number_of(const std::string &w, int line, bool percent = false) {
  std::string digits = w;
  if (percent && !digits.empty() && digits.back() == '%') {
    digits.pop_back();
  }
  char *end = nullptr;
  const double v = std::strtod(digits.c_str(), &end);
  // strtod stops at the first character it can't use and skips leading blanks, so the whole word
  // must be consumed and must not start with a blank: 12x is refused. The finite test also refuses
  // inf, nan and overflow such as 1e999. A trailing % passes only where the caller allows it.
  if (digits.empty() || end != digits.c_str() + digits.size() ||
      !std::isfinite(v) ||
      std::isspace(static_cast<unsigned char>(digits[0]))) {
    throw ScriptError(line, w, "expected a finite number");
  }
  return v;
}

struct Field {
  ReportKind kind;
  const char *name;
  bool array;
};
// value_name() checks names and indexes against this table and builds its error message from it. A
// field marked true must be written with an index, one marked false without.
constexpr Field kReportFields[] = {
    {ReportKind::Step, "samples", false},
    {ReportKind::Step, "first", false},
    {ReportKind::Step, "last", false},
    {ReportKind::Step, "min", false},
    {ReportKind::Step, "max", false},
    {ReportKind::Step, "Vitesse", true},
    {ReportKind::Harmonic, "points", false},
    {ReportKind::Harmonic, "F", true},
    {ReportKind::Harmonic, "Gain", true},
    {ReportKind::Harmonic, "Phase", true},
    {ReportKind::Regulation, "samples", false},
    {ReportKind::Regulation, "duty", true},
    {ReportKind::Regulation, "speed", true},
    {ReportKind::Regulation, "duty_last", false},
    {ReportKind::Regulation, "speed_last", false},
    {ReportKind::Regulation, "speed_min", false},
    {ReportKind::Regulation, "speed_max", false},
};

bool identifier(const std::string &s) {
  if (s.empty() ||
      !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) {
    return false;
  }
  for (const char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) {
      return false;
    }
  }
  return true;
}

// kind is written only on success; on failure the caller's value is left as it was.
bool parse_report_kind(const std::string &w, ReportKind &kind) {
  for (const ReportKind k :
       {ReportKind::Step, ReportKind::Harmonic, ReportKind::Regulation}) {
    if (w == report_kind_name(k)) {
      kind = k;
      return true;
    }
  }
  return false;
}

// NAME, NAME[i], report.KIND.FIELD or report.KIND.FIELD[i].
ValueName value_name(const std::string &w, int line) {
  // index stays -1 unless brackets are present, and that is how the later checks tell a plain
  // value from an array element.
  ValueName v;
  v.text = w;
  std::string name = w;
  const std::size_t bracket = name.find('[');
  if (bracket != std::string::npos) {
    if (name.back() != ']') {
      throw ScriptError(line, w, "an index is written NAME[N]");
    }
    // For Vitesse[3] the bracket is at 7 and the length is 10, so one character, 3, is taken.
    const std::string digits =
        name.substr(bracket + 1, name.size() - bracket - 2);
    char *end = nullptr;
    // The first character must be a digit because strtol would also accept a sign or blanks. A
    // number too big for long comes back as LONG_MAX and fails the 65535 limit.
    const long i = std::strtol(digits.c_str(), &end, 10);
    if (digits.empty() || end != digits.c_str() + digits.size() || i < 0 ||
        i > 65535 || !std::isdigit(static_cast<unsigned char>(digits[0]))) {
      throw ScriptError(line, w, "an index is a whole number from 0");
    }
    v.index = static_cast<int>(i);
    name = name.substr(0, bracket);
  }
  if (name.rfind("report.", 0) == 0) {
    v.report = true;
    // 7 is the length of "report.". In report.step.samples the next dot is at 11, so the kind is
    // the 4 characters from 7 and the field starts at 12.
    const std::size_t dot = name.find('.', 7);
    if (dot == std::string::npos ||
        !parse_report_kind(name.substr(7, dot - 7), v.report_kind)) {
      throw ScriptError(line, w,
                        "a report's value is report.step.FIELD, "
                        "report.harmonic.FIELD or report.regulation.FIELD");
    }
    v.name = name.substr(dot + 1);
    std::string known;
    for (const Field &f : kReportFields) {
      if (f.kind != v.report_kind) {
        continue;
      }
      // The list of this kind's fields is gathered on the way, ready for the message if none
      // matches.
      known += std::string(known.empty() ? "" : ", ") + f.name +
               (f.array ? "[i]" : "");
      if (v.name == f.name) {
        if (f.array != (v.index >= 0)) {
          throw ScriptError(line, w,
                            f.array ? "this field is a vector: give an index"
                                    : "this field is not a vector");
        }
        return v;
      }
    }
    throw ScriptError(line, w,
                      std::string("no such field of a ") +
                          report_kind_name(v.report_kind) +
                          " report (fields: " + known + ")");
  }
  if (!identifier(name)) {
    throw ScriptError(line, w, "not a firmware variable's name");
  }
  v.name = name;
  return v;
}

// Accepts PA0 to PF15. A leading zero is refused, so PB9 has one spelling and PB09 is an error.
// port and pin are written only when the whole name is valid.
bool pin_name(const std::string &w, char &port, int &pin) {
  if (w.size() < 3 || w.size() > 4 || w[0] != 'P' || w[1] < 'A' || w[1] > 'F') {
    return false;
  }
  int n = 0;
  for (std::size_t i = 2; i < w.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(w[i]))) {
      return false;
    }
    n = n * 10 + (w[i] - '0');
  }
  if (n > 15 || (w.size() == 4 && w[2] == '0')) {
    return false;
  }
  port = w[1];
  pin = n;
  return true;
}

// The trailing `timeout D` and, where `within` is allowed, `within T`.
class Options {
public:
  // Keeps a reference to the words, so they must outlive the object; the callers use it as a
  // temporary within one statement.
  Options(const std::vector<std::string> &w, std::size_t from, int line)
      : w_(w), at_(from), line_(line) {}

  void read(Expectation &e, bool within_allowed, bool percent) {
    // Options are read in pairs, in either order, and a repeated one overrides the earlier. A key
    // without its argument, or a word left over after the statement, fails here, so extra words
    // are not ignored.
    while (at_ < w_.size()) {
      const std::string &key = w_[at_];
      if (at_ + 1 >= w_.size() ||
          (key != "timeout" && (key != "within" || !within_allowed))) {
        throw ScriptError(line_, key,
                          within_allowed
                              ? "expected 'within TOLERANCE' or 'timeout "
                                "DURATION'"
                              : "expected 'timeout DURATION'");
      }
      const std::string &arg = w_[at_ + 1];
      if (key == "timeout") {
        // parse_duration() knows nothing of the script, so its error is thrown again with the line
        // and the word.
        try {
          e.timeout = parse_duration(arg);
        } catch (const std::invalid_argument &x) {
          throw ScriptError(line_, arg, x.what());
        }
      } else {
        e.tolerance = number_of(arg, line_, percent);
        if (e.tolerance < 0) {
          throw ScriptError(line_, arg, "a tolerance is not negative");
        }
      }
      at_ += 2;
    }
  }

private:
  const std::vector<std::string> &w_;
  std::size_t at_;
  int line_;
};

// Called before a word is indexed, so that a short statement gives a script error and not an
// out-of-range read. `at` is the word the message points to.
void need(const std::vector<std::string> &w, std::size_t n, int line,
          const std::string &at, const char *what) {
  if (w.size() < n) {
    throw ScriptError(line, at, what);
  }
}

} // namespace

// The first word picks the form; anything not recognised is taken as a variable or report value to
// compare. Forms that wait for output set the default timeout before Options reads the rest, so a
// written timeout wins. Pin and compare forms keep 0 and are checked once unless the script gives
// a timeout.
Expectation parse_expectation(const std::vector<std::string> &w, int line) {
  Expectation e;
  // Rebuilt from the words, so runs of blanks between them shrink to one space.
  for (const std::string &word : w) {
    e.source += (e.source.empty() ? "expect " : " ") + word;
  }
  need(w, 1, line, "expect",
       "expect what? (serial, screen, leds, pin, state=N, a variable, report "
       "or Error_Handler)");
  const std::string &what = w[0];
  using K = Expectation::Kind;
  if (what == "serial") {
    e.kind = K::Serial;
    e.timeout = kDefaultExpectTimeout;
    need(w, 2, line, what, "expect serial \"TEXT\" or /PATTERN/");
    if (slashed(w[1])) {
      e.pattern = compile(w[1], line);
    } else if (quoted(w[1])) {
      e.text = unquote(w[1]);
      // An empty text would match at the first byte received, whatever it was.
      if (e.text.empty()) {
        throw ScriptError(line, w[1], "an empty text is always there");
      }
    } else {
      throw ScriptError(line, w[1], "expected \"TEXT\" or /PATTERN/");
    }
    Options(w, 2, line).read(e, false, false);
    return e;
  }
  if (what == "screen") {
    e.kind = K::Screen;
    e.timeout = kDefaultExpectTimeout;
    need(w, 2, line, what, "expect screen [LINE] \"TEXT\" or /PATTERN/");
    std::size_t at = 1;
    // A first word that is neither text nor pattern must be the line number: in screen 2 "ON" the
    // text is then word 2 and the options start at word 3. Without a number, screen_line stays 0
    // and any line will do.
    if (!quoted(w[1]) && !slashed(w[1])) {
      if (w[1].size() != 1 || w[1][0] < '1' || w[1][0] > '4') {
        throw ScriptError(line, w[1], "the panel's lines are 1 to 4");
      }
      e.screen_line = w[1][0] - '0';
      at = 2;
      need(w, 3, line, w[1], "expected \"TEXT\" or /PATTERN/ after the line");
    }
    if (slashed(w[at])) {
      e.pattern = compile(w[at], line);
    } else if (quoted(w[at])) {
      // Unlike serial, an empty text is allowed: it expects a blank line.
      e.text = unquote(w[at]);
    } else {
      throw ScriptError(line, w[at], "expected \"TEXT\" or /PATTERN/");
    }
    Options(w, at + 1, line).read(e, false, false);
    return e;
  }
  if (what == "leds") {
    e.kind = K::Leds;
    e.timeout = kDefaultExpectTimeout;
    need(w, 2, line, what, "expect leds \"##......\" (LED0 first)");
    // An unquoted word becomes an empty text, which fails the length test below and gets the same
    // message.
    e.text = quoted(w[1]) ? unquote(w[1]) : "";
    if (e.text.size() != 8 ||
        e.text.find_first_not_of("#.") != std::string::npos) {
      throw ScriptError(line, w[1],
                        "eight LEDs, '#' lit and '.' dark, LED0 first, in "
                        "quotes");
    }
    Options(w, 2, line).read(e, false, false);
    return e;
  }
  if (what == "pin") {
    need(w, 3, line, what, "expect pin PB9 duty 40% or expect pin PD2 high");
    if (!pin_name(w[1], e.port, e.pin)) {
      throw ScriptError(line, w[1], "a pin is named like PB9 or PD2");
    }
    if (w[2] == "high" || w[2] == "low") {
      e.kind = K::PinLevel;
      e.high = w[2] == "high";
      Options(w, 3, line).read(e, false, false);
      return e;
    }
    if (w[2] != "duty") {
      throw ScriptError(line, w[2], "expected high, low or duty");
    }
    // The check reads the duty from TIM17 itself and not from the named pin, so another pin would
    // be given PB9's value.
    if (e.port != 'B' || e.pin != 9) {
      throw ScriptError(line, w[1], "the PWM duty is PB9's (TIM17)");
    }
    e.kind = K::PinDuty;
    need(w, 4, line, w[2], "expected the duty, such as 40%");
    e.number = number_of(w[3], line, true);
    // The tolerance is in percentage points, not relative: 40% accepts 39 to 41, and with "within
    // 5%" it accepts 35 to 45.
    e.tolerance = 1.0;
    Options(w, 4, line).read(e, true, true);
    return e;
  }
  if (what == "report") {
    e.kind = K::Report;
    e.timeout = kDefaultExpectTimeout;
    // The length is tested first, so w[1] is not read when the kind is left out.
    if (w.size() < 2 || !parse_report_kind(w[1], e.report)) {
      throw ScriptError(line, w.size() < 2 ? what : w[1],
                        "expect report step, harmonic or regulation");
    }
    Options(w, 2, line).read(e, false, false);
    return e;
  }
  if (what == "Error_Handler") {
    e.kind = K::Stop;
    e.timeout = kDefaultExpectTimeout;
    Options(w, 1, line).read(e, false, false);
    return e;
  }
  e.kind = K::Compare;
  // state=3 is short for an exact comparison of the global etat with 3: op and tolerance keep
  // their defaults, Equal and 0. Only the text shown in messages is changed to "state". It must be
  // one word, with no blanks around the sign.
  if (what.rfind("state=", 0) == 0) {
    e.value = value_name("etat", line);
    e.value.text = "state";
    e.number = number_of(what.substr(6), line);
    Options(w, 1, line).read(e, false, false);
    return e;
  }
  e.value = value_name(what, line);
  need(w, 3, line, what, "expected ==, < or > and a number");
  if (w[1] == "==") {
    e.op = Expectation::Op::Equal;
  } else if (w[1] == "<") {
    e.op = Expectation::Op::Less;
  } else if (w[1] == ">") {
    e.op = Expectation::Op::Greater;
  } else {
    throw ScriptError(line, w[1], "expected ==, < or >");
  }
  e.number = number_of(w[2], line);
  // A tolerance has a meaning only for ==, so `within` after < or > is an error.
  Options(w, 3, line).read(e, e.op == Expectation::Op::Equal, false);
  return e;
}

} // namespace sim
