// The OLED module on I2C1: an SSD1306 controller decoding command and data
// transfers into its 128 x 64 display RAM, and the panel it drives.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "bench_device.h"
#include "models/i2c.h"

namespace sim {

class StateArchive;

class OledModule : public I2cDevice, public BenchDevice {
public:
  static constexpr int kColumns = 128;
  static constexpr int kRows = 64;
  static constexpr int kPages = kRows / 8;
  static constexpr std::uint8_t kAddress = 0x3C;

  OledModule() {
    reset();
  }
  // Power-on state of the controller (datasheet reset values), its display
  // RAM cleared.
  void reset() override;
  void summarize(nlohmann::json &j) const override;
  void archive_state(StateArchive &a) override;

  std::uint8_t bus_address() const override {
    return kAddress;
  }
  bool addressed(bool read) override;
  bool written(std::uint8_t byte) override;
  void stopped() override;

  // What the panel shows at (x, y), x from the left and y from the top as
  // a person sees the module: the display RAM through the scan settings,
  // dark while the display or the charge pump is off.
  bool lit(int x, int y) const;
  bool any_lit() const;
  // The display RAM page glass row y shows through the scan settings; -1
  // for a row the multiplex ratio leaves dark.
  int ram_page_of_row(int y) const;
  std::uint8_t ram(int page, int column) const {
    return ram_[page][column];
  }

  bool display_on() const {
    return display_on_;
  }
  bool charge_pump_on() const {
    return charge_pump_;
  }
  std::uint8_t contrast() const {
    return contrast_;
  }
  bool segment_remap() const {
    return segment_remap_;
  }
  bool com_reversed() const {
    return com_reversed_;
  }
  unsigned addressing_mode() const {
    return addressing_mode_;
  }

  // One transfer as it went on the wire (recorded on request).
  struct Transfer {
    bool data = false;
    std::vector<std::uint8_t> bytes;
    void archive_state(StateArchive &a);
  };
  void record_transfers(bool on) {
    recording_ = on;
  }
  const std::vector<Transfer> &transfers() const {
    return log_;
  }
  void clear_transfers() {
    log_.clear();
  }

  std::uint64_t transfer_count() const {
    return transfers_;
  }
  std::uint64_t command_bytes() const {
    return command_bytes_;
  }
  std::uint64_t data_bytes() const {
    return data_bytes_;
  }
  // Data runs that ended on the last page: one per full-screen update.
  std::uint64_t updates() const {
    return updates_;
  }
  // Called after each of those (tests and views read a complete frame
  // there).
  void on_update(std::function<void()> f) {
    update_listeners_.push_back(std::move(f));
  }
  // Called at the end of every transfer with the pages its data bytes went
  // to (bit p for page p; 0 for commands only): a reader of the RAM sees
  // whole transfers there.
  void on_transfer_end(std::function<void(std::uint8_t pages)> f) {
    transfer_listeners_.push_back(std::move(f));
  }

private:
  void clear_counts() override;
  void command(std::uint8_t byte);
  void execute(const std::vector<std::uint8_t> &cmd);
  void data(std::uint8_t byte);
  unsigned arguments_of(std::uint8_t first) const;

  std::array<std::array<std::uint8_t, kColumns>, kPages> ram_{};
  // Per transfer: the next byte is a control byte; Co = 0 makes every
  // following byte data or command as D/C said.
  bool expect_control_ = true;
  bool stream_ = false;
  bool stream_data_ = false;
  bool single_data_ = false;
  bool wrote_last_page_ = false;
  std::uint8_t pages_written_ = 0;    // in this transfer
  std::vector<std::uint8_t> pending_; // a command waiting for arguments

  unsigned addressing_mode_ = 2;
  int column_ = 0, page_ = 0;
  int column_start_ = 0, column_end_ = kColumns - 1;
  int page_start_ = 0, page_end_ = kPages - 1;
  int page_mode_column_ = 0; // the column set by 0x00-0x1F
  bool display_on_ = false;
  bool charge_pump_ = false;
  bool segment_remap_ = false;
  bool com_reversed_ = false;
  bool inverse_ = false;
  bool entire_on_ = false;
  std::uint8_t contrast_ = 0x7F;
  unsigned multiplex_ = 64;
  unsigned start_line_ = 0;
  unsigned offset_ = 0;

  bool recording_ = false;
  std::vector<Transfer> log_;
  std::uint64_t transfers_ = 0, command_bytes_ = 0, data_bytes_ = 0,
                updates_ = 0;
  std::vector<std::function<void()>> update_listeners_;
  std::vector<std::function<void(std::uint8_t)>> transfer_listeners_;
};

} // namespace sim
