// What a view of the bench (the terminal's, a browser page) is told as a run
// goes: plain events of the bench's devices, pushed to it. A view keeps what
// it shows and nothing more.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/sim_time.h"

namespace sim {

class Bench;
class OledModule;

// The motor as the power stage drives it.
struct MotorReading {
  double duty = 0;         // 0 to 1
  int direction = 0;       // +1, -1, 0 (not driven)
  double speed_counts = 0; // the sensor, noise-free, in converter counts
  bool operator==(const MotorReading &) const = default;
};

class BenchView {
public:
  virtual ~BenchView() = default;

  // The panel after a full-screen update (read its pixels there), and its
  // four text lines as a person reads them.
  virtual void screen_changed(const OledModule &panel,
                              const std::array<std::string, 4> &lines) = 0;
  // LED 0 in bit 0; a bit set is a lit LED.
  virtual void leds_changed(std::uint8_t pattern) = 0;
  // A byte the PC's terminal received, as it arrives.
  virtual void serial_received(std::uint8_t byte) = 0;
  // The instrument's state (etat), when it changes.
  virtual void state_changed(int state) = 0;
  virtual void motor_changed(const MotorReading &motor) = 0;
  // Bench time, once a frame: a view redraws here if it wants.
  virtual void time_passed(Time now) = 0;
};

// Connects a bench's devices to a view. The device events come as they
// happen; state, motor and time are sampled by frame(), which whoever paces
// the run calls (for example every frame of a RealTimePacer).
class BenchViewFeed {
public:
  BenchViewFeed(Bench &bench, BenchView &view);
  BenchViewFeed(const BenchViewFeed &) = delete;
  BenchViewFeed &operator=(const BenchViewFeed &) = delete;

  // Tells the view the state and motor if they changed, then the time.
  void frame();

private:
  Bench &bench_;
  BenchView &view_;
  bool first_ = true;
  int state_ = 0;
  MotorReading motor_;
};

} // namespace sim
