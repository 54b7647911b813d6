/*
 * Keeps the text of four display lines in step with the OLED by acting at the end of each
 * transfer. Finished pages gather in drawn_ until they cover every page a line needs, and only
 * then is that line read and its pages cleared. A change in the lit state skips this and reads all
 * four at once.
 */
#include "panel_text.h"

#include "core/state_archive.h"
#include "oled_view.h"

namespace sim {

PanelText::PanelText(OledModule &oled) : oled_(oled) {
  oled_.on_transfer_end([this](std::uint8_t pages) { transfer_ended(pages); });
}

void PanelText::archive_state(StateArchive &a) {
  a(lines_, drawn_, lit_, version_);
}

void PanelText::reset() {
  for (std::string &line : lines_) {
    line.clear();
  }
  drawn_ = 0;
  lit_ = false;
  ++version_;
}

// The mask follows the row mapping the display has at the moment of the call. A line that
// straddles two pages yields two bits; rows mapped to no page add none, so 0 means nothing of it
// is mapped.
std::uint8_t PanelText::pages_of_line(int line) const {
  std::uint8_t pages = 0;
  const int top = kOledLineTop + kOledLinePitch * line;
  for (int y = top; y < top + kOledCellHeight; ++y) {
    const int page = oled_.ram_page_of_row(y);
    if (page >= 0) {
      pages = static_cast<std::uint8_t>(pages | (1U << page));
    }
  }
  return pages;
}

void PanelText::read_line(int line) {
  std::string text = read_oled_line(oled_, line);
  std::string &shown = lines_[static_cast<std::size_t>(line)];
  if (text != shown) {
    shown = std::move(text);
    ++version_;
  }
}

void PanelText::transfer_ended(std::uint8_t pages) {
  const bool lit = oled_.display_on() && oled_.charge_pump_on();
  if (lit != lit_) {
    // Switched on or off: the whole glass changes at once.
    lit_ = lit;
    drawn_ = 0;
    for (int i = 0; i < 4; ++i) {
      read_line(i);
    }
    return;
  }
  if (pages == 0) {
    return;
  }
  drawn_ = static_cast<std::uint8_t>(drawn_ | pages);
  for (int i = 0; i < 4; ++i) {
    const std::uint8_t need = pages_of_line(i);
    if (need != 0 && (need & pages) != 0 && (drawn_ & need) == need) {
      read_line(i);
      drawn_ = static_cast<std::uint8_t>(drawn_ & ~need);
    }
  }
}

} // namespace sim
