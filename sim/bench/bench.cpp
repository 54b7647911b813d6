/*
 * Wires the chip model to the bench instruments, runs the firmware against a script and gathers
 * the outcome. The constructor connects callbacks once; a run then powers up the parts, starts the
 * script and enters the firmware, which is left either by a return or by a RunEnded exception.
 * During the run, callbacks feed the script runner and the waveform trace. The summary is built
 * afterwards from the firmware's variables, the chip's counters and the devices. The running_ flag
 * tells output failures inside a run from those outside it.
 */
#include "bench.h"

#include <algorithm>
#include <cstdint>

#include "core/exception_names.h"
#include "core/state_archive.h"
#include "system_stm32f3xx.h"

extern "C" int firmware_main(void);

namespace sim {
namespace {

// The name is both the signal's name in the trace and the key in the summary, and trace_ports
// matches bus lines by it, so a renamed entry must be renamed there too.
struct TracedPin {
  char port;
  int pin;
  const char *name;
};

// The pins of the board worth watching.
constexpr TracedPin kTracedPins[] = {
    {'A', 0, "PA0_BP_UP"}, {'B', 1, "PB1_BP_Down"}, {'B', 2, "PB2_Regul"},
    {'A', 1, "PA1"},       {'A', 15, "PA15_CS"},    {'C', 6, "PC6_probe"},
    {'C', 7, "PC7"},       {'C', 8, "PC8"},         {'C', 10, "PC10_dir"},
    {'C', 12, "PC12_dir"}, {'D', 2, "PD2_dir"},     {'B', 9, "PB9_PWM"},
    {'A', 2, "PA2_TX"},    {'B', 3, "PB3_SCK"},     {'B', 5, "PB5_MOSI"},
    {'B', 6, "PB6_SCL"},   {'B', 7, "PB7_SDA"},
};
// In the trace only: the inputs of the two links.
constexpr TracedPin kTraceOnlyPins[] = {{'B', 4, "PB4_MISO"},
                                        {'A', 3, "PA3_RX"}};

} // namespace

// The order of devices_ is the order of power-up, of the summary and of the snapshot.
Bench::Bench()
    : buttons(chip), motor(chip),
      script_(*this), devices_{&buttons,      &terminal, &motor,     &leds,
                               &sample_probe, &oled,     &panel_text} {
  // A handler may have changed what the script waits for, so the script is told at each exception
  // return.
  chip.machine.on_exception_return(
      [this](int) { script_.state_may_have_changed(); });
  trace_ports();
  trace_handlers();
  chip.i2c1.attach_device(oled);
  terminal.on_byte([this](std::uint8_t b) { script_.serial_byte(b); });
  oled.on_update([this] { script_.screen_updated(); });
}

// What the firmware and the chip did: the step response's samples, the
// state, the interrupts taken, the pins at the end.
void Bench::summarize_firmware(nlohmann::json &j) {
  const FirmwareView &firmware = chip.machine.firmware();
  nlohmann::json v = nlohmann::json::array();
  for (int i = 0; i < 200; ++i) {
    v.push_back(static_cast<unsigned>(firmware.vitesse(i)));
  }
  j["Vitesse"] = v;
  j["conversions"] = chip.adc1.conversions();
  j["adc_overruns"] = chip.adc1.overruns();
  j["dma_handler_entries"] =
      chip.machine.exceptions().taken(exception_of(DMA1_Channel1_IRQn));
  j["etat"] = state();
  // What the bench could not read is null, not a zero taken for a value.
  const std::pair<FirmwareVariable, const char *> fields[] = {
      {FirmwareVariable::Etat, "etat"},
      {FirmwareVariable::Vitesse, "Vitesse"},
      {FirmwareVariable::Huart2, "refused_transmissions"}};
  // Only the reasons are recorded here; summary() puts the nulls in once the devices have written
  // their own fields.
  for (const auto &[variable, field] : fields) {
    const std::string why = firmware.why_unreadable(variable);
    if (!why.empty()) {
      j["why_null"][field] = why;
    }
  }
  j["systick_wraps"] = chip.scs.systick_wraps();
  j["system_core_clock"] = SystemCoreClock;
  j["register_accesses"] = chip.machine.accesses();
  j["unclocked_writes"] = chip.machine.unclocked_writes();
  j["events"] = chip.machine.scheduler().events_fired();
  nlohmann::json irq;
  const std::pair<int, const char *> handlers[] = {
      {EXTI0_IRQn, "EXTI0"},         {EXTI1_IRQn, "EXTI1"},
      {EXTI2_TSC_IRQn, "EXTI2_TSC"}, {DMA1_Channel1_IRQn, "DMA1_Channel1"},
      {ADC1_2_IRQn, "ADC1_2"},       {TIM2_IRQn, "TIM2"}};
  for (const auto &[n, name] : handlers) {
    irq[name] = chip.machine.exceptions().taken(exception_of(n));
  }
  irq["SysTick"] = chip.machine.exceptions().taken(kSysTickException);
  j["interrupts"] = irq;
  nlohmann::json pins;
  for (const TracedPin &p : kTracedPins) {
    pins[p.name] = pin_level(p.port, p.pin) ? 1 : 0;
  }
  j["pins"] = pins;
}

// SCL and SDA come from the bus waveforms, which follow the pins outside
// the transfers.
void Bench::trace_ports() {
  vcd.set_clock([this] { return now(); });
  BusWaveforms::Lines lines{};
  auto trace = [&](const TracedPin &p) {
    const int id = vcd.add_signal("pins", p.name, 1);
    pin_signals_.push_back({p.port, p.pin, id});
    // PB6 and PB7 get a signal but no change callback, otherwise two sources would write the same
    // signal.
    const bool i2c = p.port == 'B' && (p.pin == 6 || p.pin == 7);
    if (!i2c) {
      chip.port(p.port).on_change(p.pin, [this, id](bool level) {
        vcd.change(id, level ? 1 : 0, now());
      });
    }
    return id;
  };
  for (const TracedPin &p : kTracedPins) {
    const int id = trace(p);
    const std::string name = p.name;
    // Each line keeps its earlier id unless this pin's name matches, so one pass over the table
    // fills them all.
    lines.sck = name == "PB3_SCK" ? id : lines.sck;
    lines.mosi = name == "PB5_MOSI" ? id : lines.mosi;
    lines.tx = name == "PA2_TX" ? id : lines.tx;
    lines.scl = name == "PB6_SCL" ? id : lines.scl;
    lines.sda = name == "PB7_SDA" ? id : lines.sda;
    lines.pwm = name == "PB9_PWM" ? id : lines.pwm;
  }
  for (const TracedPin &p : kTraceOnlyPins) {
    (void)trace(p);
  }
  waveforms_.follow_pins(lines);
}

// The bus pins carry their frames without an event per edge: their models
// know the level within a frame.
bool Bench::pin_level(char port, int pin) {
  if (port == 'A' && pin == 2) {
    return chip.usart2.tx_level();
  }
  if (port == 'B' && pin == 3) {
    return chip.spi1.sck_level();
  }
  if (port == 'B' && pin == 5) {
    return chip.spi1.mosi_level();
  }
  return chip.port(port).level(pin);
}

// One signal per exception, high from its entry to its return (while a
// nested one pre-empts it included).
void Bench::trace_handlers() {
  // -1 marks an exception with no signal yet, since 0 could be a real id.
  handler_signals_.fill(-1);
  chip.machine.on_exception_span([this](int e, bool begins) {
    if (!vcd.is_open()) {
      return;
    }
    int &id = handler_signals_[static_cast<std::size_t>(e)];
    // The id is a reference into the array, so the declaration is remembered and later entries
    // reuse it. Exceptions taken while no trace is open declare nothing.
    if (id < 0) {
      id = vcd.add_signal("handlers", exception_name(e), 1);
    }
    vcd.change(id, begins ? 1 : 0, now());
  });
}

bool Bench::open_vcd(const std::string &path) {
  // Opened again at a later power-up, the lines are already followed.
  if (!waveforms_started_) {
    waveforms_.start();
    waveforms_started_ = true;
  }
  stop_on_failure(vcd.output());
  return vcd.open(path);
}

void Bench::stop_on_failure(OutputFile &out) {
  // An output opened again is listed once, so a snapshot archives its position once.
  if (std::find(outputs_.begin(), outputs_.end(), &out) == outputs_.end()) {
    outputs_.push_back(&out);
  }
  out.on_failure([this](const std::string &error) {
    // The flag is cleared before stopping, so further failed writes in the same run do not ask for
    // a second stop.
    if (running_) {
      running_ = false;
      chip.machine.stop(StopReason::OutputFailed, error);
    }
  });
}

// Hooks come last and can therefore rely on a chip and devices already powered up.
void Bench::power_up() {
  chip.power_up();
  for (BenchDevice *device : devices_) {
    device->power_up();
  }
  for (auto &hook : power_up_hooks_) {
    hook();
  }
}

int Bench::state() const {
  return chip.machine.firmware().etat();
}

// Power-up precedes the script's start, so the script begins on a freshly reset bench.
RunResult Bench::run(const Script &script, Time until) {
  power_up();
  script_.start(script, until);
  RunResult result;
  running_ = true;
  try {
    if (firmware_entry_) {
      firmware_entry_();
    } else {
      SystemInit();
      (void)firmware_main();
    }
    // Reached only when the firmware returns by itself; the other endings arrive as RunEnded.
    result.reason = StopReason::MainReturned;
    result.detail = "main returned";
  } catch (const RunEnded &e) {
    result.reason = e.reason;
    result.detail = e.detail;
    result.exit_status = e.exit_status;
  }
  // Cleared before the trace is closed, so a write failing during the close does not stop a
  // machine whose run is over.
  running_ = false;
  result.end = now();
  result.script_completed = script_.done();
  // A stop the script waited for counts as success: ErrorHandler becomes ScriptDone with the
  // script completed, and RunResult::ok() returns true. Without that expectation the reason stays
  // ErrorHandler and ok() returns false.
  if (result.reason == StopReason::ErrorHandler && script_.expecting_stop()) {
    result.reason = StopReason::ScriptDone;
    result.detail = "stopped in Error_Handler, as the script expected";
    result.script_completed = true;
  }
  script_.end();
  vcd.close(result.end);
  return result;
}

// Neither powers up nor starts a script, so the body works on the bench as it stands. The reason
// stays None when the body returns.
RunResult Bench::call(const std::function<void()> &body) {
  RunResult result;
  running_ = true;
  try {
    body();
  } catch (const RunEnded &e) {
    result.reason = e.reason;
    result.detail = e.detail;
  }
  running_ = false;
  result.end = now();
  return result;
}

nlohmann::json Bench::summary(const RunResult &result, double wall) {
  nlohmann::json j;
  // The cast keeps the fraction: half a simulated second gives 0.5, not 0.
  j["simulated_seconds"] = static_cast<double>(result.end) / kSecond;
  j["wall_seconds"] = wall;
  j["end"] = stop_reason_name(result.reason);
  j["end_detail"] = result.detail;
  j["script_completed"] = result.script_completed;
  summarize_firmware(j);
  for (const BenchDevice *device : devices_) {
    device->summarize(j);
  }
  // Done after the devices so that their values cannot replace the nulls. For example, an
  // unreadable Etat leaves its reason in why_null and turns the etat already written into null.
  // Adding keys to j while walking its why_null member is sound because the library's default
  // object is a map, whose insertions leave references valid.
  if (j.contains("why_null")) {
    for (const auto &[field, why] : j["why_null"].items()) {
      j[field] = nullptr;
    }
    if (j["why_null"].contains("refused_transmissions")) {
      j["serial"]["refused_transmissions"] = nullptr;
      j["regulation"]["trace_lines_refused"] = nullptr;
    }
  }
  j["display"]["nacks"] = chip.i2c1.nacks();
  // Contributors run last, so they see the finished summary and may override its fields.
  for (const auto &c : summaries_) {
    c(j);
  }
  return j;
}

// The same walk saves and restores, so its order is the format. A snapshot needs a bench with the
// same devices, outputs and added parts, registered in the same order; the counts are checked
// ahead of each list.
void Bench::archive_state(StateArchive &a) {
  chip.machine.archive_state(a);
  a.check(devices_.size(), "the bench's devices");
  for (BenchDevice *device : devices_) {
    device->archive_state(a);
  }
  script_.archive_state(a);
  waveforms_.archive_state(a);
  a(handler_signals_);
  vcd.archive_state(a);
  a.check(outputs_.size(), "the run's outputs");
  for (OutputFile *out : outputs_) {
    out->archive_state(a);
  }
  a.check(state_parts_.size(), "the bench's other parts");
  for (auto &part : state_parts_) {
    part(a);
  }
}

} // namespace sim
