// USART2: the transmitter shifting frames out at the rate set by BRR, with
// the TXE/TC flags as the hardware sets them, and a receiver that takes
// frames from its RX pin into RDR (nothing has to read them). A frame sent
// costs one event, at its end; what is on the line (the terminal, a
// waveform trace) learns its bits when it starts. Driving each of its edges
// on the TX pin, an event each, is kept for the tests of the wire.
#pragma once

#include <array>
#include <functional>
#include <vector>

#include "core/machine.h"
#include "core/peripheral.h"
#include "models/gpio.h"
#include "models/uart_line.h"

namespace sim {

// One frame on the TX line: its levels bit by bit from the start bit.
struct UsartFrame {
  Time start = 0;
  std::uint64_t bit_ps = 0;
  unsigned nbits = 0;
  std::array<bool, 12> bits{};
  // Start of bit k (k = nbits: the end of the frame).
  Time bit_start(unsigned k) const {
    return start + (k * bit_ps + 500U) / 1000U;
  }
};

class UsartListener {
public:
  virtual ~UsartListener() = default;
  // A frame goes out on a pin connected to the line, starting now.
  virtual void frame_sent(const UsartFrame &frame) = 0;
};

class Usart : public Peripheral {
public:
  // `kernel_hz`: the clock the divisor applies to.
  Usart(Machine &m, GpioPort &port, int tx_pin, int rx_pin,
        std::function<std::uint64_t()> kernel_hz);
  void reset() override;
  void archive_state(StateArchive &a) override;
  std::uint32_t read(std::uint32_t offset, unsigned width) override;
  std::uint32_t peek(std::uint32_t offset, unsigned width) override;
  void write(std::uint32_t offset, std::uint32_t value,
             unsigned width) override;

  struct Faults {
    // The shift register never finishes a frame: TC never sets and TXE
    // stays clear once the data register has been filled behind it.
    bool stalls = false;
    // The transmitter never acknowledges its enable: TEACK stays clear.
    bool enable_never_acknowledged = false;
  };
  Faults &faults() {
    return faults_;
  }
  // The stall fault switched during a run: a frame held in the shift
  // register goes out from its start once the stall ends.
  void set_stalled(bool on);

  void add_listener(UsartListener &l) {
    listeners_.push_back(&l);
  }
  // Every edge of the frames on the TX pin, an event each; the listeners
  // then hear nothing and read the pin.
  void set_drive_pins(bool on) {
    drive_pins_ = on;
  }

  // Frames started on the TX pin, and bursts (frames back to back, ended by
  // TC setting).
  std::uint64_t frames_sent() const {
    return frames_sent_;
  }
  std::uint64_t bursts() const {
    return bursts_;
  }
  std::uint64_t frames_received() const {
    return frames_received_;
  }
  // The TX pin's level now, the frame in progress included.
  bool tx_level() const;
  // One bit on the wire, in picoseconds (0 when the clock is off).
  std::uint64_t bit_ps() const;
  std::uint32_t isr() const;

private:
  bool transmitter_on() const;
  bool receiver_on() const;
  void update_tx_idle();
  void start_frame(std::uint8_t byte);
  void launch_frame();
  void next_edge();
  void frame_done();
  void received(std::uint8_t byte, bool stop_ok);

  Machine &machine_;
  GpioPort &port_;
  int tx_pin_, rx_pin_;
  std::function<std::uint64_t()> kernel_hz_;
  Faults faults_;
  Timer edge_timer_;
  Timer end_timer_;
  UartLineReceiver rx_;
  std::vector<UsartListener *> listeners_;
  bool drive_pins_ = false;

  std::uint32_t cr1_ = 0, cr2_ = 0, cr3_ = 0, brr_ = 0, gtpr_ = 0, rtor_ = 0;
  std::uint32_t tdr_ = 0, rdr_ = 0;
  bool tdr_full_ = false;
  bool shifting_ = false;
  bool tc_ = true;
  bool rxne_ = false, ore_ = false, fe_ = false;
  bool burst_open_ = false;

  // The frame on the wire: its levels bit by bit and where it stands.
  std::array<bool, 12> bits_{};
  unsigned nbits_ = 0;
  unsigned at_ = 0;
  Time frame_start_ = 0;
  std::uint64_t frame_bit_ps_ = 0;

  std::uint64_t frames_sent_ = 0, bursts_ = 0, frames_received_ = 0;
};

} // namespace sim
