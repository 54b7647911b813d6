// Checks of the command line's values, for CLI11 options. Each refuses an
// empty value, and every number must be finite; messages name the option and
// quote at most a short excerpt of what was given.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "bench/script.h"

namespace sim::app {

using sim::excerpt;

// A real number from `lo` to `hi`; `what` says what it is ("a number of
// counts"). The value is left as given.
CLI::Validator number_in(const std::string &option, double lo, double hi,
                         const std::string &what);
// A whole number from `lo` to `hi` (written as an integer or as a number
// with no fraction, such as 1e3); rewritten as plain digits.
CLI::Validator whole_in(const std::string &option, double lo, double hi);
// A bench duration such as 250ms or 1.5s, at most the bench's bound;
// rewritten as nanoseconds.
CLI::Validator duration(const std::string &option);
// A file name: not empty ("-" passes, where it means standard output).
CLI::Validator file_name(const std::string &option);
// Any text, not empty.
CLI::Validator not_empty(const std::string &option);

} // namespace sim::app
