// SPI in master mode as the HAL's polled transmit uses it: 32-bit transmit
// and receive FIFOs, data packing by access width, frames clocked out on the
// SCK and MOSI pins at the bus clock over the prescaler.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "core/machine.h"
#include "core/peripheral.h"
#include "core/scheduler.h"
#include "models/gpio.h"

namespace sim {

// Up to four bytes, first in first out.
class ByteFifo {
public:
  static constexpr unsigned kDepth = 4;
  unsigned size() const {
    return count_;
  }
  unsigned space() const {
    return kDepth - count_;
  }
  void clear() {
    count_ = 0;
  }
  void push(std::uint8_t b);
  std::uint8_t pop();
  // The byte `i` places from the head, left in place (0 past the end).
  std::uint8_t at(unsigned i) const {
    return i < count_ ? bytes_[(head_ + i) % kDepth] : 0;
  }
  // Level as the FTLVL/FRLVL fields code it: empty, 1/4, 1/2, full.
  unsigned level_code() const {
    return count_ >= 3 ? 3U : count_;
  }

private:
  std::array<std::uint8_t, kDepth> bytes_{};
  unsigned head_ = 0;
  unsigned count_ = 0;
};

struct SpiPins {
  GpioPort *port;
  int sck;
  int miso;
  int mosi;
};

class Spi : public Peripheral {
public:
  Spi(Machine &m, const char *name, std::uint32_t base, const SpiPins &pins,
      std::function<std::uint64_t()> bus_hz);
  const char *name() const override {
    return name_;
  }
  void reset() override;
  std::uint32_t read(std::uint32_t offset, unsigned width) override;
  std::uint32_t peek(std::uint32_t offset, unsigned width) override;
  void write(std::uint32_t offset, std::uint32_t value,
             unsigned width) override;

  struct Faults {
    // Frames are queued but never clocked out: BSY stays set.
    bool clock_stalled = false;
    // A register that does not hold what is written (read-back checks).
    StuckBits stuck;
  };
  Faults &faults() {
    return faults_;
  }

  std::uint32_t cr1() const {
    return cr1_;
  }
  std::uint32_t cr2() const {
    return cr2_;
  }
  bool busy() const;
  // SCK period of the next frame.
  Time bit_time() const;
  std::uint64_t frames() const {
    return frames_;
  }
  std::uint64_t dropped_writes() const {
    return dropped_writes_;
  }
  std::uint64_t overruns() const {
    return overruns_;
  }

private:
  unsigned frame_bits() const;
  unsigned frame_bytes() const;
  bool bit_of(unsigned i) const;
  void try_start();
  void edge();
  void frame_done();
  void abort_frame();
  void drive_sck(bool level);
  void drive_mosi(bool level);
  std::uint32_t status() const;
  void write_cr1(std::uint32_t v);

  Machine &machine_;
  const char *name_;
  std::uint32_t base_;
  SpiPins pins_;
  std::function<std::uint64_t()> bus_hz_;
  Timer edge_timer_;
  Faults faults_;
  StuckRegister stuck_;

  std::uint32_t cr1_ = 0, cr2_ = 0, crcpr_ = 0, i2scfgr_ = 0, i2spr_ = 0;
  ByteFifo tx_, rx_;
  bool ovr_ = false, modf_ = false;
  bool ovr_clear_armed_ = false, modf_clear_armed_ = false;

  // The frame in the shift register.
  bool shifting_ = false;
  std::uint32_t shift_out_ = 0, shift_in_ = 0;
  unsigned bits_ = 0;
  unsigned step_ = 0; // SCK edges done in this frame
  Time frame_start_ = 0;
  std::uint64_t divider_ = 2, hz_ = 8000000;
  bool sck_ = false, mosi_ = false;

  std::uint64_t frames_ = 0, dropped_writes_ = 0, overruns_ = 0;
};

} // namespace sim
