// The motor and its speed sensor, as the bench sees them: the armature is
// driven by the PWM's average duty in one of the drive patterns, and the
// sensor's output is expressed in converter counts.
#pragma once

#include <memory>
#include <random>
#include <string>

#include "core/sim_time.h"

namespace sim {

class StateArchive;

class MotorModel {
public:
  virtual ~MotorModel() = default;
  // At rest.
  virtual void reset() = 0;
  // Advances by `dt` with the armature at `duty` (0 to 1, the PWM's average
  // over whole periods) in `direction` (+1 or -1), or not driven at all
  // (direction 0: the armature is open and the motor coasts).
  virtual void advance(Time dt, double duty, int direction) = 0;
  // Speed sensor output in converter counts, before the converter's
  // clamping to 0..4095 (a motor running backwards reads below 0).
  virtual double sensor_counts() const = 0;
  virtual std::string describe() const = 0;
  // Its state variables (the parameters are not state).
  virtual void archive_state(StateArchive &a) = 0;
};

// "first-order:K=30,tau=40ms" or "dc:R=...,L=..."; "" gives the default.
// Throws std::invalid_argument with a message for people.
std::unique_ptr<MotorModel> make_motor(const std::string &description);
extern const char *const kDefaultMotor;

// Keeps a motor model in step with virtual time: inputs are piecewise
// constant between the changes reported to it.
class MotorDrive {
public:
  explicit MotorDrive(std::unique_ptr<MotorModel> model);
  void reset();
  void set_model(std::unique_ptr<MotorModel> model);
  // The drive changed at `now`: duty (0 to 1) and direction (-1, 0, +1).
  void set_inputs(Time now, double duty, int direction);
  // Sensor output at `now`, with the noise added.
  double sample_counts(Time now);
  void set_noise(double counts_rms, unsigned seed);
  // The model's state, the time it was brought to, the inputs and the
  // noise generator where it stands.
  void archive_state(StateArchive &a);
  double duty() const {
    return duty_;
  }
  int direction() const {
    return direction_;
  }
  const MotorModel &model() const {
    return *model_;
  }

private:
  void advance_to(Time now);
  std::unique_ptr<MotorModel> model_;
  Time last_ = 0;
  double duty_ = 0;
  int direction_ = 0;
  double noise_ = 0;
  unsigned seed_ = 1;
  std::mt19937 rng_{1};
  std::normal_distribution<double> gauss_{0.0, 1.0};
};

} // namespace sim
