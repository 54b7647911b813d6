/*
 * Builds the CLI11 checks for single command-line values. Each returned lambda accepts with an
 * empty string and refuses with a message; it takes the text by reference, so whole_in and
 * duration also rewrite it into plain digits for whatever converts it next. The numeric checks
 * parse through read_number. Captures are copied, so a validator outlives the call that built it.
 */
#include "validators.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "bench/script.h"

namespace sim::app {
namespace {

std::string format_number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

// The whole text as a number; false if it is not one or not finite.
bool read_number(const std::string &text, double &value, std::string &why) {
  char *end = nullptr;
  value = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it cannot use, so its end must be the end of the text:
  // "12x" stops after two of three characters and is refused.
  if (text.empty() || end != text.c_str() + text.size()) {
    why = "not a number";
    return false;
  }
  // strtod also reads "inf" and "nan", and gives infinity for 1e999. A NaN would slip through the
  // range test in number_in, where both comparisons would be false.
  if (!std::isfinite(value)) {
    why = "not a finite number";
    return false;
  }
  return true;
}

std::string empty_value(const std::string &option) {
  return option + " needs a value, not an empty one";
}

} // namespace

CLI::Validator number_in(const std::string &option, double lo, double hi,
                         const std::string &what) {
  return CLI::Validator(
      [=](std::string &text) -> std::string {
        if (text.empty()) {
          return empty_value(option);
        }
        double v = 0;
        std::string why;
        if (!read_number(text, v, why)) {
          return option + " " + excerpt(text) + ": " + why;
        }
        if (v < lo || v > hi) {
          return option + " must be " + what + " from " + format_number(lo) +
                 " to " + format_number(hi) + " (not " + excerpt(text) + ")";
        }
        return {};
      },
      "NUMBER");
}

CLI::Validator whole_in(const std::string &option, double lo, double hi) {
  return CLI::Validator(
      [=](std::string &text) -> std::string {
        double v = 0;
        std::string why;
        if (text.empty()) {
          return empty_value(option);
        }
        if (!read_number(text, v, why) || v != std::floor(v) || v < lo ||
            v > hi) {
          return option + " must be a whole number, " + format_number(lo) +
                 " to " + format_number(hi) + " (not " + excerpt(text) + ")";
        }
        // The range check comes first, so the cast is defined as long as lo and hi fit a long
        // long. 1e3 becomes "1000"; 2.5 was refused by the floor test.
        text = std::to_string(static_cast<long long>(v));
        return {};
      },
      "N");
}

CLI::Validator duration(const std::string &option) {
  return CLI::Validator(
      [=](std::string &text) -> std::string {
        if (text.empty()) {
          return empty_value(option);
        }
        try {
          // The text is replaced only once parsing has succeeded, so the message below still
          // quotes what was typed. 250ms becomes 250000000.
          text = std::to_string(parse_duration(text));
        } catch (const std::invalid_argument &e) {
          return option + " " + excerpt(text) + ": " + e.what();
        }
        return {};
      },
      "TIME");
}

CLI::Validator file_name(const std::string &option) {
  return CLI::Validator(
      [=](std::string &text) -> std::string {
        return text.empty() ? empty_value(option) : std::string();
      },
      "FILE");
}

CLI::Validator not_empty(const std::string &option) {
  return CLI::Validator(
      [=](std::string &text) -> std::string {
        return text.empty() ? empty_value(option) : std::string();
      },
      "TEXT");
}

} // namespace sim::app
