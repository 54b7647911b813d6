// A general-purpose I/O port: mode, output type, speed, pull, output latch,
// alternate functions, and the level of each pin as the outside, the latch
// or a peripheral drives it. Every edge goes to the EXTI.
#pragma once

#include <array>
#include <functional>
#include <vector>

#include "core/machine.h"
#include "core/peripheral.h"

namespace sim {

class Exti;

class GpioPort : public Peripheral {
public:
  enum class Mode { Input = 0, Output = 1, Alternate = 2, Analog = 3 };

  // The port's reset values that differ from port to port.
  struct Resets {
    std::uint32_t moder, ospeedr, pupdr;
  };

  GpioPort(Machine &m, char letter, const Resets &resets);
  void reset() override;
  void archive_state(StateArchive &a) override;
  // The outside keeps driving its levels; a pin that changes as the port
  // lets go of it is seen to change.
  void system_reset() override;
  std::uint32_t read(std::uint32_t offset, unsigned width) override;
  void write(std::uint32_t offset, std::uint32_t value,
             unsigned width) override;

  char letter() const {
    return letter_;
  }
  int index() const {
    return letter_ - 'A';
  }
  Mode mode(int pin) const {
    return static_cast<Mode>((moder_ >> (2 * pin)) & 3U);
  }
  unsigned alternate(int pin) const {
    return (afr_[pin / 8] >> (4 * (pin % 8))) & 0xFU;
  }
  unsigned speed(int pin) const {
    return (ospeedr_ >> (2 * pin)) & 3U;
  }
  unsigned pull(int pin) const {
    return (pupdr_ >> (2 * pin)) & 3U;
  }
  bool open_drain(int pin) const {
    return (otyper_ >> pin) & 1U;
  }
  bool output_bit(int pin) const {
    return (odr_ >> pin) & 1U;
  }
  // The level on the pin: the output latch for an output, the peripheral's
  // drive for an alternate function, the outside for an input.
  bool level(int pin) const;
  bool is_alternate(int pin, unsigned af) const {
    return mode(pin) == Mode::Alternate && alternate(pin) == af;
  }

  bool driven_level(int pin) const {
    return (outside_ >> pin) & 1U;
  }
  // The outside world drives an input (a button, a sensor).
  void drive_input(int pin, bool level);
  // A peripheral drives a pin in alternate-function mode.
  void drive_alternate(int pin, bool level);
  // The peripheral stops driving the pin (its output disabled): the pin
  // shows the outside's level again.
  void release_alternate(int pin);

  // Called with (pin, level) whenever a pin's level changes.
  void on_change(std::function<void(int, bool)> listener) {
    all_pins_.push_back({next_order_++, std::move(listener)});
  }
  // Called with the level whenever pin `pin` changes: only that pin's
  // changes cost a call.
  void on_change(int pin, std::function<void(bool)> listener) {
    by_pin_[static_cast<std::size_t>(pin)].push_back(
        {next_order_++,
         [f = std::move(listener)](int, bool high) { f(high); }});
  }
  void connect_exti(Exti *exti) {
    exti_ = exti;
  }

private:
  void update_levels(std::uint32_t before);
  void moder_changed();
  std::uint32_t levels() const;

  Machine &machine_;
  char letter_;
  Resets resets_;
  std::uint32_t moder_ = 0, otyper_ = 0, ospeedr_ = 0, pupdr_ = 0;
  std::uint32_t output_pins_ = 0, alternate_pins_ = 0;
  std::uint32_t odr_ = 0, lckr_ = 0;
  std::array<std::uint32_t, 2> afr_{};
  std::uint32_t outside_ = 0;   // levels driven from outside
  std::uint32_t alternate_ = 0; // levels driven by peripherals
  // Alternate-function pins a peripheral drives; the others (a receive
  // input) read the outside.
  std::uint32_t alternate_driven_ = 0;
  // Listeners are called in the order they were added.
  struct Listener {
    unsigned order;
    std::function<void(int, bool)> call;
  };
  void notify(int pin, bool high) const;
  std::vector<Listener> all_pins_;
  std::array<std::vector<Listener>, 16> by_pin_;
  unsigned next_order_ = 0;
  Exti *exti_ = nullptr;
};

} // namespace sim
