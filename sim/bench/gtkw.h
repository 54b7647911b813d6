// A GTKWave save file for a VCD trace of the bench: the signals in groups
// and in order, the LED bar as an 8-bit bus made of its LEDs, and a marker
// at each button press.
#pragma once

#include <string>

#include "bench.h"

namespace sim {

// False with `error` when the file cannot be written.
bool write_gtkw(const std::string &path, const std::string &vcd_path,
                const Bench &bench, std::string &error);

} // namespace sim
