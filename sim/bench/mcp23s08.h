// The MCP23S08 8-bit I/O expander that drives the LED bar: chip select, SCK
// and the data input, sampled on rising SCK edges (SPI modes 0,0 and 1,1).
// The SPI's frames come with their edges and are decoded at their ends or
// at a chip-select change, whichever comes first; edges driven on the pins
// themselves (wire tests) are decoded as they come. Only writes are
// modelled; the device never drives its data output.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/machine.h"
#include "models/gpio.h"
#include "models/spi.h"

namespace sim {

class StateArchive;

class Mcp23s08 : public SpiListener {
public:
  struct Wiring {
    GpioPort *cs_port;
    int cs_pin;
    GpioPort *bus_port;
    int sck_pin;
    int si_pin;
  };

  // One chip-select low window, as the device saw it.
  struct Frame {
    Time start = 0, end = 0;
    std::array<std::uint8_t, 8> bytes{}; // the first whole bytes
    unsigned length = 0;                 // whole bytes
    unsigned extra_bits = 0;             // bits of a byte left unfinished
    bool cut() const {
      return extra_bits != 0;
    }
    bool wrong_opcode() const {
      return length > 0 && bytes[0] != kWriteOpcode;
    }
    bool wrong_length() const {
      return !cut() && length != 3;
    }
    bool well_formed() const {
      return !cut() && !wrong_opcode() && !wrong_length();
    }
  };

  struct Faults {
    // An unpowered or unplugged device: frames pass, nothing is latched.
    bool writes_ignored = false;
  };

  // Opcode 0100 A1 A0 R/W with hardware addressing off: A1 = A0 = 0.
  static constexpr std::uint8_t kWriteOpcode = 0x40;
  static constexpr unsigned kRegisters = 11; // 0x00 IODIR .. 0x0A OLAT
  static constexpr unsigned kIodir = 0x00, kIocon = 0x05, kGpio = 0x09,
                            kOlat = 0x0A;

  Mcp23s08(Machine &m, const Wiring &wiring);
  Mcp23s08(const Mcp23s08 &) = delete;
  Mcp23s08 &operator=(const Mcp23s08 &) = delete;

  // Power-on reset: all pins inputs, latches low.
  void reset();
  void archive_state(StateArchive &a);
  // What the device has seen (frames, malformed frames) back to zero.
  void clear_counts();
  Faults &faults() {
    return faults_;
  }

  std::uint8_t reg(unsigned address) const {
    return regs_[address];
  }
  std::uint8_t iodir() const {
    return regs_[kIodir];
  }
  std::uint8_t olat() const {
    return regs_[kOlat];
  }
  // Pin n is lit when it is an output driven high.
  std::uint8_t lit() const {
    return static_cast<std::uint8_t>(~regs_[kIodir] & regs_[kOlat]);
  }

  std::uint64_t frames() const {
    return frames_;
  }
  std::uint64_t malformed() const {
    return malformed_;
  }
  std::uint64_t wrong_length() const {
    return wrong_length_;
  }
  std::uint64_t wrong_opcode() const {
    return wrong_opcode_;
  }
  std::uint64_t cut_frames() const {
    return cut_;
  }
  // Rising SCK edges while the chip select was high.
  std::uint64_t stray_bits() const {
    return stray_bits_;
  }

  void on_frame(std::function<void(const Frame &)> listener) {
    frame_listeners_.push_back(std::move(listener));
  }
  // Called with the new lit pattern whenever it changes, and the time of
  // the clock edge that latched it.
  void on_lit(std::function<void(std::uint8_t, Time)> listener) {
    lit_listeners_.push_back(std::move(listener));
  }

  void frame_started(const SpiFrame &frame) override;
  void frame_ended(const SpiFrame &frame, unsigned edges_done) override;

private:
  // Decodes the edges of the SPI's frame in progress up to `limit` (and no
  // later than `until`).
  void take_edges(unsigned limit, Time until);
  void chip_select(bool high);
  void clock_rising(bool bit, Time when);
  void byte_in(std::uint8_t b, Time when);
  void write_register(unsigned address, std::uint8_t value, Time when);
  void notify_if_changed(std::uint8_t before, Time when);

  Machine &machine_;
  Wiring wiring_;
  Faults faults_;
  std::array<std::uint8_t, kRegisters> regs_{};
  bool in_frame_ = false;
  Frame frame_;
  bool spi_frame_open_ = false;
  SpiFrame spi_frame_;
  unsigned spi_edges_taken_ = 0;
  std::uint8_t shift_ = 0;
  unsigned address_ = 0;
  std::uint64_t frames_ = 0, malformed_ = 0, wrong_length_ = 0,
                wrong_opcode_ = 0, cut_ = 0, stray_bits_ = 0;
  std::vector<std::function<void(const Frame &)>> frame_listeners_;
  std::vector<std::function<void(std::uint8_t, Time)>> lit_listeners_;
};

} // namespace sim
