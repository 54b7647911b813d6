/*
 * Turns the panel into a PNG, a terminal drawing or text, taking the pixels from oled.lit() so
 * that the scan settings are included. Both PNG writers share draw_module() and image_of() and
 * differ in where the result goes. The text reader rebuilds the bitmap of a character cell from
 * the glass and searches the font for the same rows.
 */
#include "oled_view.h"

#include <png.h>
#include <vector>

#include "ssd1306_fonts.h"

namespace sim {
namespace {

constexpr int kDot = 4;    // screen pixels per panel pixel
constexpr int kBezel = 28; // black glass around the active area
constexpr int kBoard = 18; // the module's board around the glass

struct Rgb {
  std::uint8_t r, g, b;
};
static_assert(sizeof(Rgb) == 3, "rows are handed to libpng as packed RGB");

constexpr Rgb kBoardColour{22, 58, 122};
constexpr Rgb kGlassColour{8, 9, 12};
constexpr Rgb kOffDot{16, 18, 22};
constexpr Rgb kLitDot{190, 232, 255};

// Meant for k from 0 to 1, where the products fit a byte; the casts drop the fraction.
Rgb scale(Rgb c, double k) {
  return {static_cast<std::uint8_t>(c.r * k),
          static_cast<std::uint8_t>(c.g * k),
          static_cast<std::uint8_t>(c.b * k)};
}

} // namespace

namespace {

// The module as an RGB picture: board, glass and dots.
struct Picture {
  int w = 0, h = 0;
  std::vector<Rgb> rgb;
};

Picture draw_module(const OledModule &oled) {
  // The glass is 128 * 4 + 2 * 28 = 568 pixels wide and 312 high; with the board around it the
  // picture is 604 by 348.
  const int glass_w = OledModule::kColumns * kDot + 2 * kBezel;
  const int glass_h = OledModule::kRows * kDot + 2 * kBezel;
  Picture p;
  p.w = glass_w + 2 * kBoard;
  p.h = glass_h + 2 * kBoard;
  // Everything starts as board, then the glass is painted over it and the dots over the glass, so
  // the order of these steps matters.
  p.rgb.assign(static_cast<std::size_t>(p.w) * p.h, kBoardColour);
  auto at = [&](int x, int y) -> Rgb & {
    return p.rgb[static_cast<std::size_t>(y) * p.w + x];
  };
  for (int y = kBoard; y < kBoard + glass_h; ++y) {
    for (int x = kBoard; x < kBoard + glass_w; ++x) {
      at(x, y) = kGlassColour;
    }
  }
  // Brightness follows the contrast setting, never quite dark.
  const Rgb lit = scale(kLitDot, 0.45 + 0.55 * oled.contrast() / 255.0);
  const int x0 = kBoard + kBezel;
  const int y0 = kBoard + kBezel;
  for (int py = 0; py < OledModule::kRows; ++py) {
    for (int px = 0; px < OledModule::kColumns; ++px) {
      // An unlit dot gets a colour slightly lighter than the glass, which keeps the pixel grid
      // visible.
      const Rgb c = oled.lit(px, py) ? lit : kOffDot;
      // Each dot leaves a one-pixel gap, as the pixels of the glass do.
      for (int dy = 0; dy < kDot - 1; ++dy) {
        for (int dx = 0; dx < kDot - 1; ++dx) {
          at(x0 + px * kDot + dx, y0 + py * kDot + dy) = c;
        }
      }
    }
  }
  return p;
}

png_image image_of(const Picture &p) {
  // libpng's simplified interface expects the structure zeroed and the version set before use.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(p.w);
  image.height = static_cast<png_uint_32>(p.h);
  image.format = PNG_FORMAT_RGB;
  return image;
}

} // namespace

bool write_oled_png(const OledModule &oled, const std::string &path,
                    std::string &error) {
  const Picture p = draw_module(oled);
  png_image image = image_of(p);
  // The stride counts colour components, which are one byte here: 604 * 3 = 1812 for a row. The 0
  // before the pixels asks for no conversion to 8 bits, as they already have that depth.
  if (png_image_write_to_file(&image, path.c_str(), 0, p.rgb.data(),
                              p.w * static_cast<int>(sizeof(Rgb)),
                              nullptr) == 0) {
    error = "cannot write " + path + ": " + image.message;
    png_image_free(&image);
    return false;
  }
  return true;
}

bool write_oled_png(const OledModule &oled, std::FILE *file,
                    std::string &error) {
  const Picture p = draw_module(oled);
  png_image image = image_of(p);
  if (png_image_write_to_stdio(&image, file, 0, p.rgb.data(),
                               p.w * static_cast<int>(sizeof(Rgb)),
                               nullptr) == 0) {
    // The message is libpng's reason alone, since a bare stream has no name to report.
    error = image.message;
    png_image_free(&image);
    return false;
  }
  return true;
}

std::string oled_terminal_picture(const OledModule &oled) {
  std::string out = "+" + std::string(OledModule::kColumns, '-') + "+\n";
  for (int y = 0; y < OledModule::kRows; y += 2) {
    out += '|';
    for (int x = 0; x < OledModule::kColumns; ++x) {
      // Upper and lower pixel pick a full block, a half block or a space, so 64 glass rows become
      // 32 text lines.
      const bool top = oled.lit(x, y);
      const bool bottom = oled.lit(x, y + 1);
      out += top ? (bottom ? "\u2588" : "\u2580") : (bottom ? "\u2584" : " ");
    }
    out += "|\n";
  }
  out += "+" + std::string(OledModule::kColumns, '-') + "+\n";
  return out;
}

std::string read_oled_line(const OledModule &oled, int i) {
  constexpr int kCells = 17;
  std::string line;
  const int top = kOledLineTop + kOledLinePitch * i;
  for (int k = 0; k < kCells; ++k) {
    const int left = 5 + kOledCellWidth * k;
    std::array<std::uint16_t, kOledCellHeight> cell{};
    for (int r = 0; r < kOledCellHeight; ++r) {
      for (int j = 0; j < kOledCellWidth; ++j) {
        if (oled.lit(left + j, top + r)) {
          // The left pixel goes to bit 15 and the seventh to bit 9, matching the font's rows under
          // the 0xFE00 mask.
          cell[r] = static_cast<std::uint16_t>(cell[r] | (0x8000U >> j));
        }
      }
    }
    char found = '?';
    // Tries the printable characters 32 to 126 in order, and the first whose ten rows agree wins.
    // The glyph of 'A' (65) starts at font entry 33 * 10 = 330.
    for (int c = 32; c < 127 && found == '?'; ++c) {
      bool same = true;
      for (int r = 0; r < kOledCellHeight && same; ++r) {
        same = (Font7x10[(c - 32) * kOledCellHeight + r] & 0xFE00U) == cell[r];
      }
      if (same) {
        found = static_cast<char>(c);
      }
    }
    line += found;
  }
  // Spaces inside the text stay, and a line of nothing but spaces comes back empty.
  while (!line.empty() && line.back() == ' ') {
    line.pop_back();
  }
  return line;
}

std::array<std::string, 4> read_oled_lines(const OledModule &oled) {
  std::array<std::string, 4> lines;
  for (int i = 0; i < 4; ++i) {
    lines[static_cast<std::size_t>(i)] = read_oled_line(oled, i);
  }
  return lines;
}

} // namespace sim
