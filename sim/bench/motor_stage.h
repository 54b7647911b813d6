// The motor's power stage and speed sensor on the board: the armature
// follows the PWM average on PB9 in the pattern of the direction lines
// (PC12, PD2, PC10), and the sensor's voltage reaches PC0, ADC1 channel 6.
#pragma once

#include "bench_device.h"
#include "chip/chip.h"
#include "motor.h"

namespace sim {

class MotorStage : public BenchDevice {
public:
  explicit MotorStage(Chip &chip);
  // Motor at rest.
  void reset() override;
  void summarize(nlohmann::json &j) const override;
  void archive_state(StateArchive &a) override;
  void set_model(std::unique_ptr<MotorModel> model);
  void set_noise(double counts_rms, unsigned seed);
  MotorDrive &drive() {
    return drive_;
  }
  const MotorDrive &drive() const {
    return drive_;
  }
  // +1 and -1 for the two drive patterns, 0 when the armature is open.
  int direction() const;
  // Noise-free sensor output now, in counts.
  double speed_counts() const;

  static constexpr int kSpeedChannel = 6;

private:
  void clear_counts() override {}
  void inputs_changed();

  Chip &chip_;
  // Brought up to the present when read: integrating is not a change.
  mutable MotorDrive drive_;
};

} // namespace sim
