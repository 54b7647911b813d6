// Ways to look at the OLED module's panel: a picture file, a terminal
// drawing and the text read back from it.
#pragma once

#include <array>
#include <cstdio>
#include <string>

#include "oled_module.h"

namespace sim {

// The panel as a PNG, scaled and framed like the module. False with a
// reason in `error` if the file cannot be written.
bool write_oled_png(const OledModule &oled, const std::string &path,
                    std::string &error);
// The same picture written to an open stream (the caller closes it).
bool write_oled_png(const OledModule &oled, std::FILE *file,
                    std::string &error);

// The panel in the terminal, two glass rows per text line.
std::string oled_terminal_picture(const OledModule &oled);

// The four text lines of the instrument's screen layout (7 x 10 cells from
// x = 5, rows from y = 5, 15 pixels apart), read by matching each cell
// against the firmware's font; '?' for a cell that matches no glyph.
// Trailing blanks are dropped.
std::array<std::string, 4> read_oled_lines(const OledModule &oled);

} // namespace sim
