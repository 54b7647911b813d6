/*
 * Couples the chip's pins, timer and converter to a motor model. A change of the timer output or
 * of a direction line is turned into a duty and a direction and passed to the drive with the
 * current virtual time. A conversion on the speed channel pulls a sample from the same drive.
 */
#include "motor_stage.h"

#include "core/state_archive.h"

namespace sim {

MotorStage::MotorStage(Chip &chip)
    : chip_(chip), drive_(make_motor(kDefaultMotor)) {
  chip_.tim17.on_output_change([this] { inputs_changed(); });
  chip_.gpioc.on_change(12, [this](bool) { inputs_changed(); });
  chip_.gpioc.on_change(10, [this](bool) { inputs_changed(); });
  chip_.gpiod.on_change(2, [this](bool) { inputs_changed(); });
  chip_.adc1.connect_input(kSpeedChannel, [this] {
    const double counts = drive_.sample_counts(chip_.machine.now());
    // Puts counts on the converter's input scale: 4095 counts give kVref, 2047.5 give half of it.
    return counts * Adc::kVref / 4095.0;
  });
}

void MotorStage::reset() {
  drive_.reset();
}

void MotorStage::summarize(nlohmann::json &j) const {
  j["motor"] = {{"model", drive_.model().describe()},
                {"speed_counts", speed_counts()},
                {"duty", drive_.duty()},
                {"direction", drive_.direction()},
                {"pwm_duty", chip_.tim17.duty()}};
}

void MotorStage::set_model(std::unique_ptr<MotorModel> model) {
  drive_.set_model(std::move(model));
}

void MotorStage::set_noise(double counts_rms, unsigned seed) {
  drive_.set_noise(counts_rms, seed);
}

int MotorStage::direction() const {
  const bool pc12 = chip_.gpioc.level(12);
  const bool pd2 = chip_.gpiod.level(2);
  const bool pc10 = chip_.gpioc.level(10);
  // Low, high, high is +1 and the exact complement is -1; the other six combinations leave the
  // armature open.
  if (!pc12 && pd2 && pc10) {
    return 1;
  }
  if (pc12 && !pd2 && !pc10) {
    return -1;
  }
  return 0;
}

double MotorStage::speed_counts() const {
  // Reporting unchanged inputs at the present time moves the model forward without altering the
  // drive.
  drive_.set_inputs(chip_.machine.now(), drive_.duty(), drive_.direction());
  return drive_.model().sensor_counts();
}

void MotorStage::inputs_changed() {
  // The armature is driven only while the PWM output runs and the lines
  // select a drive pattern; otherwise it is open.
  const int dir = chip_.tim17.output_enabled() ? direction() : 0;
  const double duty = dir != 0 ? chip_.tim17.duty() : 0.0;
  drive_.set_inputs(chip_.machine.now(), duty, dir);
}

void MotorStage::archive_state(StateArchive &a) {
  drive_.archive_state(a);
}

} // namespace sim
