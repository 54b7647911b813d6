// SPI in master mode as the HAL's polled transmit uses it: 32-bit transmit
// and receive FIFOs, data packing by access width, frames clocked out at the
// bus clock over the prescaler. A data frame costs one event, at its end;
// the devices on the bus (and a waveform trace) learn its edges when it
// starts. Driving every SCK and MOSI edge on the pins, an event each, is
// kept for the tests of the wires.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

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
    return level_code(count_);
  }
  static unsigned level_code(unsigned bytes) {
    return bytes >= 3 ? 3U : bytes;
  }

private:
  std::array<std::uint8_t, kDepth> bytes_{};
  unsigned head_ = 0;
  unsigned count_ = 0;
};

// One data frame on the wires: its SCK edges and the MOSI level a device
// sampling on each of them sees.
struct SpiFrame {
  Time start = 0;
  std::uint64_t divider = 2; // bus clocks per SCK period
  std::uint64_t hz = 8000000;
  unsigned bits = 8;
  std::uint32_t out = 0; // bits in the order they go out, first in bit 0
  bool cpol = false, cpha = false;
  bool mosi_before = false; // MOSI level before the frame

  unsigned edges() const {
    return 2 * bits;
  }
  // Edge j (0 to 2 bits - 1): leading edges are even, trailing odd.
  Time edge_time(unsigned j) const {
    return start + cycles((j + 1ULL) * divider, 2 * hz);
  }
  bool rising(unsigned j) const {
    return (j % 2 == 0) != cpol;
  }
  bool bit(unsigned i) const {
    return ((out >> i) & 1U) != 0;
  }
  // MOSI just before edge j. Phase 0 puts bit 0 out at the start and the
  // next bit after each trailing edge; phase 1 puts bit i out after leading
  // edge 2i.
  bool mosi_at(unsigned j) const {
    if (!cpha) {
      return bit(j / 2);
    }
    if (j == 0) {
      return mosi_before;
    }
    return bit((j - 1) / 2);
  }
  Time end() const {
    return edge_time(edges() - 1);
  }
};

// Sees the data frames as they start and as they end (`edges_done` short of
// edges() when the frame was cut by disabling the SPI).
class SpiListener {
public:
  virtual ~SpiListener() = default;
  virtual void frame_started(const SpiFrame &frame) = 0;
  virtual void frame_ended(const SpiFrame &frame, unsigned edges_done) = 0;
};

struct SpiPins {
  GpioPort *port;
  int sck;
  int miso;
  int mosi;
};

class Spi : public Peripheral {
public:
  Spi(Machine &m, const SpiPins &pins, std::function<std::uint64_t()> bus_hz);
  void reset() override;
  void archive_state(StateArchive &a) override;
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
  // The stalled clock switched during a run: frames still queued start
  // once it runs again.
  void set_clock_stalled(bool on);

  void add_listener(SpiListener &l) {
    listeners_.push_back(&l);
  }
  // Every SCK and MOSI edge on the pins, an event each (wire tests); the
  // listeners then hear nothing: the devices decode the pins.
  void set_drive_pins(bool on) {
    drive_pins_ = on;
  }
  bool drives_pins() const {
    return drive_pins_;
  }

  std::uint32_t cr1() const {
    return cr1_;
  }
  std::uint32_t cr2() const {
    return cr2_;
  }
  bool busy() const;
  // SCK and MOSI now, the frame in progress included.
  bool sck_level() const;
  bool mosi_level() const;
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
  // Bytes the status shows in the transmit FIFO: the frame in progress
  // stays there until its first bit is out.
  unsigned fifo_level() const;
  bool loading() const;
  unsigned frame_bits() const;
  unsigned frame_bytes() const;
  bool bit_of(unsigned i) const;
  void try_start(bool back_to_back);
  void edge();
  void frame_end();
  void frame_done();
  void abort_frame();
  void drive_sck(bool level);
  void drive_mosi(bool level);
  std::uint32_t status() const;
  void write_cr1(std::uint32_t v);

  Machine &machine_;
  SpiPins pins_;
  std::function<std::uint64_t()> bus_hz_;
  Timer edge_timer_;
  Timer end_timer_;
  Faults faults_;
  std::vector<SpiListener *> listeners_;
  bool drive_pins_ = false;
  StuckRegister stuck_;

  std::uint32_t cr1_ = 0, cr2_ = 0, crcpr_ = 0, i2scfgr_ = 0, i2spr_ = 0;
  ByteFifo tx_, rx_;
  bool ovr_ = false, modf_ = false;
  bool ovr_clear_armed_ = false, modf_clear_armed_ = false;

  // The frame in the shift register.
  bool shifting_ = false;
  std::uint32_t shift_out_ = 0, shift_in_ = 0;
  unsigned bits_ = 0;
  unsigned step_ = 0; // SCK edges done in this frame (pins driven)
  Time frame_start_ = 0;
  // Until then the frame's bytes count in the FIFO and BSY is clear: a
  // frame started from idle is loaded during its first bit.
  Time loaded_at_ = 0;
  unsigned frame_nbytes_ = 1;
  SpiFrame frame_;
  bool logical_mosi_ = false;
  std::uint64_t divider_ = 2, hz_ = 8000000;
  bool sck_ = false, mosi_ = false;

  std::uint64_t frames_ = 0, dropped_writes_ = 0, overruns_ = 0;
};

} // namespace sim
