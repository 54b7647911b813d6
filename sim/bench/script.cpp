/*
 * Turns script text into loose statements or named test blocks, and throws ScriptError at the
 * first thing it cannot accept. parse_script() cuts the input at line ends and at ';' outside
 * quotes, and its flush step splits each piece into words for BlockReader. That class has
 * parse_statement() build the statement, then files it under the open test or as loose. Rules that
 * span statements, such as the total wait, wait for finish(), when the whole input has been read.
 */
#include "script.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace sim {

// The message carries the word shortened and escaped by excerpt(), while the word member keeps it
// in full.
ScriptError::ScriptError(int line_no, const std::string &w,
                         const std::string &why)
    : std::runtime_error("script line " + std::to_string(line_no) + ": " + why +
                         (w.empty() ? "" : " at '" + excerpt(w) + "'")),
      line(line_no), word(w) {}

std::string excerpt(const std::string &text) {
  constexpr std::size_t kLength = 40;
  std::string out;
  for (const char ch : text) {
    // The length is tested before each character is added, so an escape of four characters begun
    // at 39 takes the text to 43 before the dots.
    if (out.size() >= kLength) {
      out += "...";
      break;
    }
    // Bytes are escaped one at a time, so a UTF-8 character of two bytes shows as two \x codes.
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(ch);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

// Splits the text where the digits and dots end: "1.5ms" becomes the number 1.5 and the unit "ms",
// and the result is 1.5 times kMillisecond. A sign or a leading space is refused because no digit
// comes first.
Time parse_duration(const std::string &text) {
  std::size_t pos = 0;
  while (pos < text.size() &&
         (std::isdigit(static_cast<unsigned char>(text[pos])) ||
          text[pos] == '.')) {
    ++pos;
  }
  if (pos == 0) {
    throw std::invalid_argument("a duration starts with a number");
  }
  const std::string number = text.substr(0, pos);
  const std::string unit = text.substr(pos);
  double value = 0;
  try {
    std::size_t used = 0;
    value = std::stod(number, &used);
    // stod stops at a second dot: in "1.2.3" it uses 3 of 5 characters. The exception thrown here
    // is itself a logic_error, so the catch below gives it the same message as the failures of
    // stod.
    if (used != number.size()) {
      throw std::invalid_argument("bad number");
    }
  } catch (const std::logic_error &) {
    throw std::invalid_argument("'" + number + "' is not a number");
  }
  double scale = 0;
  if (unit == "us") {
    scale = kMicrosecond;
  } else if (unit == "ms") {
    scale = kMillisecond;
  } else if (unit == "s") {
    scale = kSecond;
  } else {
    throw std::invalid_argument("the unit must be us, ms or s");
  }
  const double ns = value * scale;
  // The bound is tested on the double, before llround, so the value converted is known to be in
  // range.
  if (!(ns >= 0) || ns > static_cast<double>(kMaxBenchTime)) {
    throw std::invalid_argument("longer than the bench's bound of 24 h "
                                "(86400s)");
  }
  return static_cast<Time>(std::llround(ns));
}

namespace {

int parse_count(const std::string &w, int line, int lo, int hi) {
  try {
    std::size_t used = 0;
    const long v = std::stol(w, &used);
    // Trailing characters, as in "3x", and values out of range fall through to the same error as
    // text that stol rejects.
    if (used == w.size() && v >= lo && v <= hi) {
      return static_cast<int>(v);
    }
  } catch (const std::logic_error &) {
  }
  throw ScriptError(line, w,
                    "expected a whole number from " + std::to_string(lo) +
                        " to " + std::to_string(hi));
}

// Needs at least one word, since the verb is read unchecked; the flush step in parse_script()
// passes on no empty statement.
Statement parse_statement(const std::vector<std::string> &w, int line) {
  Statement st;
  st.line = line;
  const std::string &verb = w[0];
  if (verb == "press") {
    st.kind = Statement::Kind::Press;
    if (w.size() < 2) {
      throw ScriptError(line, verb, "press needs a button (up, down or regul)");
    }
    if (w[1] == "up") {
      st.button = Button::Up;
    } else if (w[1] == "down") {
      st.button = Button::Down;
    } else if (w[1] == "regul") {
      st.button = Button::Regul;
    } else {
      throw ScriptError(line, w[1], "unknown button (up, down or regul)");
    }
    if (w.size() == 2) {
      return st;
    }
    if (w[2] != "bounce") {
      throw ScriptError(line, w[2], "expected 'bounce N'");
    }
    if (w.size() != 4) {
      // Points at the word to blame: 'bounce' itself when its count is missing, or the first word
      // too many.
      throw ScriptError(line, w.size() < 4 ? w[2] : w[4],
                        "expected 'bounce N' and nothing more");
    }
    st.bounce = parse_count(w[3], line, 0, 100);
    return st;
  }
  if (verb == "wait") {
    st.kind = Statement::Kind::Wait;
    if (w.size() != 2) {
      throw ScriptError(line, w.size() < 2 ? verb : w[2],
                        "wait takes one duration, such as 250ms");
    }
    try {
      st.duration = parse_duration(w[1]);
    } catch (const std::invalid_argument &e) {
      // parse_duration() knows nothing of lines, so its error is thrown again here with the line
      // and the word.
      throw ScriptError(line, w[1], e.what());
    }
    return st;
  }
  if (verb == "until") {
    st.kind = Statement::Kind::Until;
    // The default stands unless a timeout below replaces it.
    st.duration = kDefaultUntilTimeout;
    if (w.size() < 2 || w[1].rfind("state=", 0) != 0) {
      throw ScriptError(line, w.size() < 2 ? verb : w[1],
                        "until needs a condition such as state=3");
    }
    // Skips the six characters of "state=", so "state=3" leaves "3", which must lie between 0 and
    // 8.
    st.state = parse_count(w[1].substr(6), line, 0, 8);
    if (w.size() == 2) {
      return st;
    }
    if (w[2] != "timeout" || w.size() != 4) {
      throw ScriptError(line, w[2], "expected 'timeout DURATION'");
    }
    try {
      st.duration = parse_duration(w[3]);
    } catch (const std::invalid_argument &e) {
      throw ScriptError(line, w[3], e.what());
    }
    return st;
  }
  if (verb == "expect") {
    st.kind = Statement::Kind::Expect;
    st.expect = parse_expectation(
        std::vector<std::string>(w.begin() + 1, w.end()), line);
    return st;
  }
  throw ScriptError(line, verb,
                    "unknown statement (press, wait, until, expect, test or "
                    "end)");
}

// Characters a script may not hold, with the name a person knows them by.
void refuse_invisible(const std::string &statement, int line) {
  // Looks through the whole statement, quoted text included. Comments have been removed by then,
  // so a no-break space in one does no harm.
  if (statement.find("\xC2\xA0") != std::string::npos) {
    throw ScriptError(line, statement,
                      "a no-break space (U+00A0, \\xC2\\xA0) where an "
                      "ordinary space belongs");
  }
}

void check_total_wait(const std::vector<Statement> &statements) {
  Time total = 0;
  for (const Statement &st : statements) {
    // Only waits count towards the bound; the timeout of an until is left out.
    if (st.kind == Statement::Kind::Wait) {
      total += st.duration;
      // Tested after each addition: no single wait exceeds the bound, so the sum never passes
      // twice that before the throw.
      if (total > kMaxBenchTime) {
        throw ScriptError(st.line, "",
                          "the waits add up to more than the bench's bound "
                          "of 24 h (86400s)");
      }
    }
  }
}

// A report's values are there once the block has expected that report.
void check_report_references(const std::vector<Statement> &statements) {
  bool expected[3] = {false, false, false};
  for (const Statement &st : statements) {
    if (st.kind != Statement::Kind::Expect) {
      continue;
    }
    const Expectation &e = st.expect;
    if (e.kind == Expectation::Kind::Report) {
      // The flags fill in statement order, so a comparison placed ahead of its report fails. They
      // start afresh for each list, and a report expected in another test does not count.
      expected[static_cast<int>(e.report)] = true;
    } else if (e.kind == Expectation::Kind::Compare && e.value.report &&
               !expected[static_cast<int>(e.value.report_kind)]) {
      throw ScriptError(st.line, e.value.text,
                        std::string("no 'expect report ") +
                            report_kind_name(e.value.report_kind) +
                            "' before this in its block");
    }
  }
}

// The firmware stopped, nothing more can run.
void check_stop_last(const std::vector<Statement> &statements) {
  // Written as i + 1 < size because size() - 1 would wrap round on an empty list.
  for (std::size_t i = 0; i + 1 < statements.size(); ++i) {
    if (statements[i].kind == Statement::Kind::Expect &&
        statements[i].expect.kind == Expectation::Kind::Stop) {
      throw ScriptError(statements[i + 1].line, "",
                        "a statement after 'expect Error_Handler' (line " +
                            std::to_string(statements[i].line) +
                            "), which ends the run");
    }
  }
}

// Blocks: `test "NAME"` opens one, `end` closes it; outside them, nothing
// but comments once a script has one.
class BlockReader {
public:
  explicit BlockReader(Script &script) : script_(script) {}

  void statement(const std::vector<std::string> &words, int line) {
    if (words[0] == "test") {
      if (open_) {
        throw ScriptError(line, words[0],
                          "a test inside test '" +
                              excerpt(script_.tests.back().name) +
                              "': close it with 'end'");
      }
      if (words.size() != 2 || words[1].size() < 2 || words[1][0] != '"') {
        throw ScriptError(line, words.size() < 2 ? words[0] : words[1],
                          "test takes one \"NAME\"");
      }
      std::string name = unquote(words[1]);
      if (name.empty()) {
        throw ScriptError(line, words[1], "a test's name is not empty");
      }
      for (const TestBlock &t : script_.tests) {
        if (t.name == name) {
          throw ScriptError(line, words[1],
                            "a second test of that name (the first on line " +
                                std::to_string(t.line) + ")");
        }
      }
      script_.tests.push_back({std::move(name), line, {}});
      open_ = true;
      check_loose(line);
      return;
    }
    if (words[0] == "end") {
      if (!open_) {
        throw ScriptError(line, words[0], "an 'end' with no test open");
      }
      if (words.size() != 1) {
        throw ScriptError(line, words[1], "end takes nothing more");
      }
      open_ = false;
      return;
    }
    Statement st = parse_statement(words, line);
    if (open_) {
      script_.tests.back().statements.push_back(std::move(st));
    } else {
      // Keeps the line of the first loose statement. Lines count from 1, so 0 can stand for none
      // yet.
      loose_line_ = loose_line_ == 0 ? line : loose_line_;
      script_.statements.push_back(std::move(st));
      check_loose(line);
    }
  }

  void finish() {
    if (open_) {
      // Reported on the line that opened the test, as the end of the script would not show which
      // block is meant.
      throw ScriptError(script_.tests.back().line, "test",
                        "test '" + excerpt(script_.tests.back().name) +
                            "' has no 'end'");
    }
    check_loose(loose_line_);
    check_total_wait(script_.statements);
    check_report_references(script_.statements);
    check_stop_last(script_.statements);
    // Each block is checked on its own, so the bound on waits applies per test and not to the
    // script as a whole.
    for (const TestBlock &t : script_.tests) {
      check_total_wait(t.statements);
      check_report_references(t.statements);
      check_stop_last(t.statements);
    }
  }

private:
  void check_loose(int line) {
    if (!script_.tests.empty() && !script_.statements.empty()) {
      throw ScriptError(loose_line_ != 0 ? loose_line_ : line, "",
                        "a statement outside the script's test blocks");
    }
  }

  Script &script_;
  bool open_ = false;
  int loose_line_ = 0;
};

} // namespace

Script parse_script(const std::string &input) {
  static const std::string kByteOrderMark = "\xEF\xBB\xBF";
  // A leading byte order mark takes three bytes and would otherwise become part of the first word.
  const std::size_t start = input.rfind(kByteOrderMark, 0) == 0 ? 3 : 0;
  Script script;
  BlockReader blocks(script);
  int line = 1;
  std::string current;
  // Uses the value of line at the moment of the call. Blank pieces, such as an empty line or a
  // doubled ';', yield no words and are dropped here.
  auto flush = [&] {
    refuse_invisible(current, line);
    const auto words = statement_words(current, line);
    current.clear();
    if (!words.empty()) {
      blocks.statement(words, line);
    }
  };
  bool comment = false;
  // Inside a "text" or a /pattern/, ';' and '#' are characters like others.
  char quote = 0;
  for (std::size_t i = start; i < input.size(); ++i) {
    const char c = input[i];
    // Comes ahead of the comment test, so a NUL inside a comment is refused too.
    if (c == '\0') {
      throw ScriptError(line, "", "a NUL byte (\\x00) in the script");
    }
    if (c == '\n') {
      // Must come before the line count goes up, or errors would name the next line. A line end
      // also closes an unfinished quote, so that it cannot swallow the lines after it.
      flush();
      comment = false;
      quote = 0;
      ++line;
    } else if (comment) {
      continue;
    } else if (quote != 0) {
      current.push_back(c);
      // Both characters of an escape are kept, and the second cannot close the quote. A backslash
      // at the end of a line takes nothing with it, so the line end is still seen and counted.
      if (c == '\\' && i + 1 < input.size() && input[i + 1] != '\n') {
        current.push_back(input[++i]);
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '"' ||
               (c == '/' &&
                (current.empty() ||
                 std::isspace(static_cast<unsigned char>(current.back()))))) {
      // A '/' opens a pattern only at the start of a word; inside one, as in a/b, it is an
      // ordinary character.
      quote = c;
      current.push_back(c);
    } else if (c == '#') {
      comment = true;
    } else if (c == ';') {
      // Statements parted by ';' share one line number in their errors.
      flush();
    } else {
      current.push_back(c);
    }
  }
  // The last line may lack a line end. Its statement has to go in before finish(), or a closing
  // 'end' there would be missed.
  flush();
  blocks.finish();
  return script;
}

} // namespace sim
