/*
 * Decodes I2C transfers as an SSD1306 does and works out what the panel shows. addressed() opens a
 * transfer, written() separates control bytes from payload and hands the payload to command() or
 * data(), and stopped() closes the transfer and tells the listeners. Commands set pointers and
 * scan settings, data bytes fill the RAM at the pointers, and lit() reads that RAM back through
 * the scan settings.
 */
#include "oled_module.h"

#include "core/state_archive.h"

namespace sim {

// Counters, the transfer log and the listeners survive a reset; clear_counts() clears the first
// two.
void OledModule::reset() {
  for (auto &page : ram_) {
    page.fill(0);
  }
  expect_control_ = true;
  stream_ = stream_data_ = single_data_ = wrote_last_page_ = false;
  pages_written_ = 0;
  pending_.clear();
  // Mode 2 is page addressing, the default branch in data(). The ranges below span the whole RAM
  // and matter once another mode is selected.
  addressing_mode_ = 2;
  column_ = page_ = 0;
  column_start_ = 0;
  column_end_ = kColumns - 1;
  page_start_ = 0;
  page_end_ = kPages - 1;
  page_mode_column_ = 0;
  display_on_ = charge_pump_ = segment_remap_ = com_reversed_ = false;
  inverse_ = entire_on_ = false;
  contrast_ = 0x7F;
  multiplex_ = 64;
  start_line_ = offset_ = 0;
}

void OledModule::clear_counts() {
  log_.clear();
  transfers_ = command_bytes_ = data_bytes_ = updates_ = 0;
}

void OledModule::summarize(nlohmann::json &j) const {
  j["display"] = {{"updates", updates_},
                  {"transfers", transfers_},
                  {"command_bytes", command_bytes_},
                  {"data_bytes", data_bytes_},
                  {"on", display_on_ && charge_pump_}};
}

bool OledModule::addressed(bool read) {
  if (read) {
    return false; // the module's I2C interface is write-only
  }
  // pending_ is left alone here, so a command whose arguments come in a later transfer still
  // completes.
  expect_control_ = true;
  stream_ = false;
  wrote_last_page_ = false;
  pages_written_ = 0;
  ++transfers_;
  if (recording_) {
    log_.push_back({});
  }
  return true;
}

bool OledModule::written(std::uint8_t byte) {
  if (expect_control_) {
    expect_control_ = false;
    // Co set announces one payload byte followed by another control byte; Co clear makes the rest
    // of the transfer payload. So 0x40 opens a data run, 0x00 a command run, and 0x80 a single
    // command byte.
    const bool co = (byte & 0x80U) != 0;
    const bool dc = (byte & 0x40U) != 0;
    if (recording_ && !log_.empty()) {
      // If a transfer holds several control bytes, the log keeps the kind given by the last one.
      log_.back().data = dc;
    }
    if (co) {
      single_data_ = dc; // one byte, then another control byte
    } else {
      stream_ = true;
      stream_data_ = dc;
    }
    return true;
  }
  const bool is_data = stream_ ? stream_data_ : single_data_;
  if (!stream_) {
    expect_control_ = true;
  }
  if (recording_ && !log_.empty()) {
    log_.back().bytes.push_back(byte);
  }
  if (is_data) {
    data(byte);
  } else {
    command(byte);
  }
  return true;
}

void OledModule::stopped() {
  expect_control_ = true;
  stream_ = false;
  // The mask is copied and cleared first, so listeners get the pages of the finished transfer
  // while the member is ready for the next.
  const std::uint8_t pages = pages_written_;
  pages_written_ = 0;
  for (const auto &listener : transfer_listeners_) {
    listener(pages);
  }
  if (wrote_last_page_) {
    // Clearing the flag and counting the update come before the calls, so the state is complete
    // even if a listener ends the run.
    wrote_last_page_ = false;
    ++updates_;
    for (const auto &listener : update_listeners_) {
      listener(); // last: it may end the run
    }
  }
}

// Number of argument bytes that follow a command byte.
unsigned OledModule::arguments_of(std::uint8_t c) const {
  switch (c) {
  case 0x20: // addressing mode
  case 0x81: // contrast
  case 0x8D: // charge pump
  case 0xA8: // multiplex ratio
  case 0xD3: // display offset
  case 0xD5: // clock divide
  case 0xD9: // pre-charge
  case 0xDA: // COM pins
  case 0xDB: // VCOMH
    return 1;
  case 0x21: // column range
  case 0x22: // page range
    return 2;
  default:
    return 0;
  }
}

void OledModule::command(std::uint8_t byte) {
  ++command_bytes_;
  pending_.push_back(byte);
  // The first pending byte is the command, and it runs once its arguments are there: 0x21 waits
  // for three bytes in total, 0xAF runs at once.
  if (pending_.size() > arguments_of(pending_.front())) {
    execute(pending_);
    pending_.clear();
  }
}

void OledModule::execute(const std::vector<std::uint8_t> &cmd) {
  const std::uint8_t c = cmd[0];
  if (c <= 0x0F) {
    // The start column comes in two parts, low nibble here and upper three bits below: 0x05 then
    // 0x12 gives 0x25, column 37.
    page_mode_column_ = (page_mode_column_ & 0xF0) | c;
    column_ = page_mode_column_;
  } else if (c <= 0x1F) {
    page_mode_column_ = (page_mode_column_ & 0x0F) | ((c & 0x07) << 4);
    column_ = page_mode_column_;
  } else if (c >= 0x40 && c <= 0x7F) {
    start_line_ = c & 0x3FU;
  } else if (c >= 0xB0 && c <= 0xB7) {
    page_ = c & 0x07;
  } else {
    switch (c) {
    case 0x20:
      addressing_mode_ = cmd[1] & 3U;
      break;
    case 0x21:
      // Columns are masked to 7 bits and pages to 3, which keeps the pointers inside ram_; data()
      // indexes it without a check.
      column_start_ = cmd[1] & 0x7F;
      column_end_ = cmd[2] & 0x7F;
      column_ = column_start_;
      break;
    case 0x22:
      page_start_ = cmd[1] & 0x07;
      page_end_ = cmd[2] & 0x07;
      page_ = page_start_;
      break;
    case 0x81:
      contrast_ = cmd[1];
      break;
    case 0x8D:
      charge_pump_ = (cmd[1] & 0x04U) != 0;
      break;
    case 0xA0:
    case 0xA1:
      segment_remap_ = c == 0xA1;
      break;
    case 0xA4:
    case 0xA5:
      entire_on_ = c == 0xA5;
      break;
    case 0xA6:
    case 0xA7:
      inverse_ = c == 0xA7;
      break;
    case 0xA8: {
      // The argument is the row count less one: 0x3F gives 64 rows, while 0x0E gives 15 and leaves
      // the old ratio in place.
      const unsigned mux = (cmd[1] & 0x3FU) + 1;
      if (mux >= 16) { // smaller values are invalid and ignored
        multiplex_ = mux;
      }
      break;
    }
    case 0xAE:
    case 0xAF:
      display_on_ = c == 0xAF;
      break;
    case 0xC0:
    case 0xC8:
      com_reversed_ = c == 0xC8;
      break;
    case 0xD3:
      offset_ = cmd[1] & 0x3FU;
      break;
    default:
      break; // timing and electrical settings: no effect on the picture
    }
  }
}

// Page addressing: the column pointer wraps to the page's start column and
// the page stays; horizontal and vertical modes move within their ranges.
void OledModule::data(std::uint8_t byte) {
  ++data_bytes_;
  ram_[page_][column_] = byte;
  // The page is noted before the pointer moves, because it must name the page of the byte just
  // stored. One byte on page 7 is enough for stopped() to count an update.
  pages_written_ = static_cast<std::uint8_t>(pages_written_ | (1U << page_));
  if (page_ == kPages - 1) {
    wrote_last_page_ = true;
  }
  switch (addressing_mode_) {
  case 0: // horizontal
    // With full ranges, the byte after column 127 of page 7 goes to column 0 of page 0. Testing
    // with >= also brings a pointer beyond the end back to the start.
    if (column_ >= column_end_) {
      column_ = column_start_;
      page_ = page_ >= page_end_ ? page_start_ : page_ + 1;
    } else {
      ++column_;
    }
    break;
  case 1: // vertical
    if (page_ >= page_end_) {
      page_ = page_start_;
      column_ = column_ >= column_end_ ? column_start_ : column_ + 1;
    } else {
      ++page_;
    }
    break;
  default: // page
    column_ = column_ >= kColumns - 1 ? page_mode_column_ : column_ + 1;
    break;
  }
}

// Glass row y is driven by COM(63 - y) and glass column x by SEG(127 - x):
// with the segment remap and the reversed COM scan the RAM appears upright.
bool OledModule::lit(int x, int y) const {
  if (!display_on_ || !charge_pump_ || x < 0 || x >= kColumns || y < 0 ||
      y >= kRows) {
    return false;
  }
  const unsigned com = static_cast<unsigned>(kRows - 1 - y);
  const unsigned seg = static_cast<unsigned>(kColumns - 1 - x);
  // With 64 rows and reversed scan, y = 0 is COM 63 and becomes row 0. For a COM outside the
  // multiplex ratio the unsigned subtraction wraps, but the check below returns before row is
  // used.
  const unsigned row = com_reversed_ ? (multiplex_ - 1 - com) : com;
  if (com >= multiplex_) {
    return false; // not scanned
  }
  if (entire_on_) {
    return true;
  }
  const unsigned ram_row = (row + start_line_ + offset_) % kRows;
  const unsigned column = segment_remap_ ? (kColumns - 1 - seg) : seg;
  // Bit 0 is the topmost of a page's eight rows: RAM row 13 is bit 5 of page 1.
  const bool on = (ram_[ram_row / 8][column] >> (ram_row % 8)) & 1U;
  return on != inverse_;
}

// Uses the row mapping of lit() but ignores power, inversion and the entire-on setting, so it
// gives a page even while the panel is dark.
int OledModule::ram_page_of_row(int y) const {
  if (y < 0 || y >= kRows) {
    return -1;
  }
  const unsigned com = static_cast<unsigned>(kRows - 1 - y);
  if (com >= multiplex_) {
    return -1;
  }
  const unsigned row = com_reversed_ ? (multiplex_ - 1 - com) : com;
  return static_cast<int>(((row + start_line_ + offset_) % kRows) / 8);
}

bool OledModule::any_lit() const {
  for (int y = 0; y < kRows; ++y) {
    for (int x = 0; x < kColumns; ++x) {
      if (lit(x, y)) {
        return true;
      }
    }
  }
  return false;
}

void OledModule::Transfer::archive_state(StateArchive &a) {
  a(data, bytes);
}

void OledModule::archive_state(StateArchive &a) {
  // The listener lists are left out, so restoring a state does not change who gets called.
  a(ram_, expect_control_, stream_, stream_data_, single_data_,
    wrote_last_page_, pages_written_, pending_, addressing_mode_, column_,
    page_, column_start_, column_end_, page_start_, page_end_,
    page_mode_column_, display_on_, charge_pump_, segment_remap_, com_reversed_,
    inverse_, entire_on_, contrast_, multiplex_, start_line_, offset_,
    recording_, log_, transfers_, command_bytes_, data_bytes_, updates_);
}

} // namespace sim
