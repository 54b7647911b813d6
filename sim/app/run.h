// One run of the bench as the command line asks for it: the script read,
// the bench assembled and its outputs opened, the run, and its report.
#pragma once

#include "options.h"

namespace sim::app {

// Runs and returns the exit status: 0 the script ran to its end, 1 the run
// failed (the firmware stopped, an output could not be written), 2 a bad
// script, option or output before anything ran. Messages go to standard
// error, one line each.
int run(const Options &options);

} // namespace sim::app
