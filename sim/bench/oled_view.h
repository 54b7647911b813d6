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
// Trailing blanks are dropped. This reads the RAM as it is now, even in the
// middle of a redraw; PanelText reads whole lines only.
std::array<std::string, 4> read_oled_lines(const OledModule &oled);
// Line i (0 to 3) alone.
std::string read_oled_line(const OledModule &oled, int i);

// Where the instrument's text lines and cells are on the glass.
constexpr int kOledLineTop = 5;
constexpr int kOledLinePitch = 15;
constexpr int kOledCellWidth = 7;
constexpr int kOledCellHeight = 10;

} // namespace sim
