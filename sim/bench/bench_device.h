// What every device on the bench (the motor and its stage, the buttons, the
// LED bar's expander, the OLED module, the serial terminal, the probe) does
// the same way: it is switched on, it can be reset, and it says what it saw
// in the run's summary.
#pragma once

#include <nlohmann/json.hpp>

namespace sim {

class BenchDevice {
public:
  virtual ~BenchDevice() = default;

  // The bench is switched on: the state reset() gives, and what the device
  // has counted starts again from zero.
  void power_up() {
    reset();
    clear_counts();
  }
  // The device's own reset (its reset input, or coming to rest): its
  // power-on state; what it has counted is kept.
  virtual void reset() = 0;
  // Adds what the device saw to the run's summary.
  virtual void summarize(nlohmann::json &summary) const = 0;

protected:
  virtual void clear_counts() = 0;
};

} // namespace sim
