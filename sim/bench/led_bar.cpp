/*
 * Connects the LED expander to the chip and records what its LEDs do. SPI frames reach the
 * expander as a listener, and it calls back lit_changed() when the lit pattern differs, which
 * feeds the waveforms, the change count and the optional log.
 */
#include "led_bar.h"

#include "core/state_archive.h"

namespace sim {

LedBar::LedBar(Chip &chip, VcdTrace &vcd)
    : expander(chip.machine, {&chip.gpioa, 15, &chip.gpiob, 3, 5}), chip_(chip),
      vcd_(vcd) {
  bar_signal_ = vcd_.add_signal("leds", "bar", 8);
  for (int n = 0; n < 8; ++n) {
    led_signals_[n] = vcd_.add_signal("leds", "LED" + std::to_string(n), 1);
  }
  chip.spi1.add_listener(expander);
  expander.on_lit([this](std::uint8_t p, Time t) { lit_changed(p, t); });
}

// The expander's reset does not call the lit listeners, so the waveforms are set dark here; this
// adds no change to the count and no line to the log.
void LedBar::reset() {
  expander.reset();
  const Time t = chip_.machine.now();
  vcd_.change(bar_signal_, 0, t);
  for (int s : led_signals_) {
    vcd_.change(s, 0, t);
  }
  // Out of reset PA15 is the debug port's JTDI input, held high by its
  // pull-up: the chip select is released until the pin map drives it.
  chip_.gpioa.drive_alternate(15, true);
}

void LedBar::clear_counts() {
  expander.clear_counts();
  changes_ = 0;
}

bool LedBar::log_changes_to(const std::string &path) {
  return log_.open(path, true);
}

// Bit 0 comes first, so 0x05 gives "#.#.....".
std::string LedBar::bar_text(std::uint8_t pattern) {
  std::string s(8, '.');
  for (int n = 0; n < 8; ++n) {
    if ((pattern >> n) & 1U) {
      s[static_cast<std::size_t>(n)] = '#';
    }
  }
  return s;
}

// One register write that lights three LEDs is one change. The time passed in is that of the clock
// edge completing the byte, which can lie before the machine's present time.
void LedBar::lit_changed(std::uint8_t pattern, Time t) {
  ++changes_;
  vcd_.change(bar_signal_, pattern, t);
  for (int n = 0; n < 8; ++n) {
    vcd_.change(led_signals_[n], (pattern >> n) & 1U, t);
  }
  if (log_.is_open()) {
    log_.print("%11.6f s  leds %s  0x%02X\n", static_cast<double>(t) / kSecond,
               bar_text(pattern).c_str(), pattern);
  }
}

// One bad frame can appear under several counts, such as wrong_opcode and malformed_frames.
void LedBar::summarize(nlohmann::json &j) const {
  const Mcp23s08 &x = expander;
  j["leds"] = {
      {"pattern", pattern()},
      {"bar", bar_text(pattern())},
      {"changes", changes_},
      {"frames", x.frames()},
      {"malformed_frames", x.malformed()},
      {"wrong_length", x.wrong_length()},
      {"wrong_opcode", x.wrong_opcode()},
      {"cut_frames", x.cut_frames()},
      {"stray_bits", x.stray_bits()},
      {"iodir", x.iodir()},
      {"olat", x.olat()},
      {"spi_frames", chip_.spi1.frames()},
  };
}

void LedBar::archive_state(StateArchive &a) {
  expander.archive_state(a);
  a(changes_, log_);
}

} // namespace sim
