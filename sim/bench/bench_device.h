// What every device on the bench (the motor and its stage, the buttons, the
// LED bar's expander, the OLED module, the serial terminal, the probe) does
// the same way: it is switched on, it can be reset, it says what it saw in
// the run's summary, and it saves and restores its whole state.
#pragma once

#include <nlohmann/json.hpp>

namespace sim {

class StateArchive;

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
  // Saves or restores everything the device owns that a run changes (its
  // state, what it has counted and kept, its outputs' positions); its
  // timers are the scheduler's to save.
  virtual void archive_state(StateArchive &a) = 0;

protected:
  virtual void clear_counts() = 0;
};

} // namespace sim
