// The bench's scripts: statements separated by ';' or new lines.
//
//   press up|down|regul [bounce N]
//   wait 250ms                      (units us, ms, s)
//   until state=N [timeout 5s]
//   expect ...                      (expectation.h)
//   test "NAME" ... end             (a block, run from its own power-up)
//   # comment
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "button.h"
#include "core/sim_time.h"
#include "expectation.h"

namespace sim {

struct Statement {
  enum class Kind { Press, Wait, Until, Expect };
  Kind kind = Kind::Wait;
  Button button = Button::Up;
  int bounce = 0;
  Time duration = 0; // wait, or the until's timeout
  int state = 0;     // until state=N
  int line = 0;      // where it came from, for messages
  Expectation expect;
};

// `test "NAME"` ... `end`: statements that pass or fail together.
struct TestBlock {
  std::string name;
  int line = 0;
  std::vector<Statement> statements;
};

struct Script {
  // Without blocks: the whole script. With blocks, empty: every statement
  // belongs to a block.
  std::vector<Statement> statements;
  std::vector<TestBlock> tests;
  // One block's statements as a script of its own.
  Script block(std::size_t i) const {
    return Script{tests[i].statements, {}};
  }
};

// A script that cannot be run: says the line and the word at fault.
class ScriptError : public std::runtime_error {
public:
  ScriptError(int line, const std::string &word, const std::string &why);
  int line;
  std::string word;
};

// Skips a UTF-8 byte-order mark at the start; names a NUL byte or a
// no-break space, which the eye cannot tell from nothing or a space.
Script parse_script(const std::string &text);
// "250ms", "1.5s", "20us" -> nanoseconds, at most kMaxBenchTime; throws
// std::invalid_argument.
Time parse_duration(const std::string &text);

// A short, printable excerpt of user input for messages.
std::string excerpt(const std::string &text);

constexpr Time kDefaultUntilTimeout = 300 * kSecond;
// The longest run of the bench (a day of bench time, about an hour and a
// half of wall time for a regulation): durations and a script's waits
// beyond it are refused.
constexpr Time kMaxBenchTime = 24 * 3600 * kSecond;

} // namespace sim
