// The LED bar of the board: the expander on SPI1 with its chip select on
// PA15, and what people and tests see of it (waveforms, a line per change,
// the run summary).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "bench_device.h"
#include "chip/chip.h"
#include "mcp23s08.h"
#include "output_file.h"
#include "trace.h"

namespace sim {

class LedBar : public BenchDevice {
public:
  LedBar(Chip &chip, VcdTrace &vcd);
  LedBar(const LedBar &) = delete;
  LedBar &operator=(const LedBar &) = delete;

  Mcp23s08 expander;

  // The expander's reset, every LED dark.
  void reset() override;
  // Writes a line per change of the lit LEDs to `path` (- for standard
  // output); false if it cannot be created (log() says why).
  bool log_changes_to(const std::string &path);
  OutputFile &log() {
    return log_;
  }
  void summarize(nlohmann::json &j) const override;
  void archive_state(StateArchive &a) override;

  std::uint8_t pattern() const {
    return expander.lit();
  }
  std::uint64_t changes() const {
    return changes_;
  }
  // LED 0 first: '#' lit, '.' dark.
  static std::string bar_text(std::uint8_t pattern);

private:
  void clear_counts() override;
  void lit_changed(std::uint8_t pattern, Time t);

  Chip &chip_;
  VcdTrace &vcd_;
  int bar_signal_ = -1;
  int led_signals_[8] = {};
  OutputFile log_;
  std::uint64_t changes_ = 0;
};

} // namespace sim
