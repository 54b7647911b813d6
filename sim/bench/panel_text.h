// The panel's four text lines as a reader takes them: a line is read again
// only once every transfer that draws it has arrived, so a redraw caught
// half-way never shows as a line of unknown cells.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "bench_device.h"
#include "oled_module.h"

namespace sim {

class PanelText : public BenchDevice {
public:
  explicit PanelText(OledModule &oled);
  PanelText(const PanelText &) = delete;
  PanelText &operator=(const PanelText &) = delete;

  // The text of the last complete drawing of each line, blank when dark.
  const std::array<std::string, 4> &lines() const {
    return lines_;
  }
  // Goes up by one each time a line's text changes.
  std::uint64_t version() const {
    return version_;
  }

  void reset() override;
  void summarize(nlohmann::json &) const override {}
  void archive_state(StateArchive &a) override;

protected:
  void clear_counts() override {}

private:
  void transfer_ended(std::uint8_t pages);
  std::uint8_t pages_of_line(int line) const;
  void read_line(int line);

  OledModule &oled_;
  std::array<std::string, 4> lines_;
  std::uint8_t drawn_ = 0; // pages written since their line was last read
  bool lit_ = false;       // display and charge pump on at the last read
  std::uint64_t version_ = 0;
};

} // namespace sim
