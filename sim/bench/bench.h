// The bench around the chip: buttons, the outside of every pin, the
// instruments, the script that drives a run and the summary of the run.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bus_waveforms.h"
#include "buttons.h"
#include "chip/chip.h"
#include "led_bar.h"
#include "motor_stage.h"
#include "oled_module.h"
#include "panel_text.h"
#include "sample_probe.h"
#include "script.h"
#include "script_runner.h"
#include "serial_terminal.h"
#include "trace.h"

namespace sim {

struct RunResult {
  StopReason reason = StopReason::None;
  std::string detail;
  Time end = 0;
  bool script_completed = false;
  int exit_status = 1; // of a semihosting exit
  // The run did what the script asked (exit status 0).
  bool ok() const {
    return script_completed && (reason == StopReason::ScriptDone ||
                                reason == StopReason::TimeLimit);
  }
};

class Bench {
public:
  Bench();
  Bench(const Bench &) = delete;
  Bench &operator=(const Bench &) = delete;

  Chip chip;
  Buttons buttons;
  VcdTrace vcd;
  // Serial link: the PC terminal on PA2/PA3.
  SerialTerminal terminal{chip};
  // Step response: the motor on the PWM and the speed input.
  MotorStage motor;
  // Text display: the OLED module on I2C1.
  OledModule oled;
  // Its four text lines, read from whole drawings only.
  PanelText panel_text{oled};
  // LED bargraph: the expander on SPI1 and its outputs.
  LedBar leds{chip, vcd};
  // Speed regulation: the sample handler's probe and its trace lines.
  SampleProbe sample_probe{chip};

  Machine &machine() {
    return chip.machine;
  }
  Time now() const {
    return chip.machine.now();
  }

  // Power-on: chip, firmware static storage and every bench instrument.
  void power_up();

  // Powers up and runs the firmware from reset. The run ends when the
  // script is done (or at `until`, if given, whichever is later), or
  // earlier when the firmware stops.
  RunResult run(const Script &script, Time until = 0);

  // What runs the firmware from reset: by default the host build's
  // SystemInit and main; the emulated core puts its own here.
  void set_firmware_entry(std::function<void()> entry) {
    firmware_entry_ = std::move(entry);
  }

  // Runs `body` (firmware calls made by a test) until it returns or the
  // run ends; returns why it ended (None if it returned).
  RunResult call(const std::function<void()> &body);

  // The state of the instrument, read from the firmware.
  int state() const;
  // Bench times of the presses of the script.
  const std::vector<Time> &press_times() const {
    return script_.press_times();
  }
  // The level of a pin now.
  bool pin_level(char port, int pin);

  // Every device on the bench, in the order they are powered up.
  const std::vector<BenchDevice *> &devices() const {
    return devices_;
  }

  // Others (a fault, a pacer, a test) add to the run summary and to the
  // power-up, after the devices.
  void add_summary(std::function<void(nlohmann::json &)> contributor) {
    summaries_.push_back(std::move(contributor));
  }
  void add_power_up(std::function<void()> hook) {
    power_up_hooks_.push_back(std::move(hook));
  }
  // Others with state of their own (mid-run faults) join the snapshots.
  void add_state(std::function<void(StateArchive &)> part) {
    state_parts_.push_back(std::move(part));
  }
  // Saves or restores the whole bench but the core that runs the firmware:
  // the chip's clock, timers and models, every device, the script's place,
  // the outputs' positions (only an emulated core's state can join it: the
  // host build's handlers run nested on the host's own stack).
  void archive_state(StateArchive &a);
  nlohmann::json summary(const RunResult &result, double wall_seconds);

  // Waveforms: the bench declares its signals; open before the run. The
  // bus lines are synthesised from their transactions.
  bool open_vcd(const std::string &path);

  // A write to `out` that fails during a run ends the run (output-failed).
  // Its position joins the snapshots.
  void stop_on_failure(OutputFile &out);
  const std::vector<OutputFile *> &outputs() const {
    return outputs_;
  }

private:
  void trace_ports();
  void trace_handlers();
  void summarize_firmware(nlohmann::json &j);

  bool running_ = false;
  ScriptRunner script_;
  std::vector<BenchDevice *> devices_;
  std::function<void()> firmware_entry_;
  std::vector<std::function<void(nlohmann::json &)>> summaries_;
  std::vector<std::function<void()>> power_up_hooks_;
  std::vector<std::function<void(StateArchive &)>> state_parts_;
  std::vector<OutputFile *> outputs_;
  struct PinSignal {
    char port;
    int pin;
    int id;
  };
  std::vector<PinSignal> pin_signals_;
  BusWaveforms waveforms_{chip, vcd};
  bool waveforms_started_ = false;
  // The VCD signal of each exception's handler, declared when first taken.
  std::array<int, kExceptionCount> handler_signals_{};
};

} // namespace sim
