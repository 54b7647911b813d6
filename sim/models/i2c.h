// I2C1 as a master transmitter: the transfer state machine of the
// reference manual (NBYTES, RELOAD, AUTOEND, TXIS/TC/TCR/NACKF/STOPF/BUSY),
// timed from TIMINGR and the kernel clock, and the devices on its bus.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/machine.h"
#include "core/peripheral.h"
#include "models/gpio.h"
#include "stm32f334x8_regs.h"

namespace sim {

// A device on the bus, seen byte by byte at the acknowledge bit.
class I2cDevice {
public:
  virtual ~I2cDevice() = default;
  // 7-bit address the device answers to.
  virtual std::uint8_t bus_address() const = 0;
  // START (or repeated START) with this device's address; false: no ACK.
  virtual bool addressed(bool read) = 0;
  // One byte written to the device; false: no ACK.
  virtual bool written(std::uint8_t byte) = 0;
  // STOP, or the bus released in the middle of a transfer.
  virtual void stopped() = 0;
};

// Sees the transfers byte by byte, for a waveform: each call comes when the
// master starts that part on the wire (the acknowledge when it is known).
class I2cListener {
public:
  virtual ~I2cListener() = default;
  // START at `t`, then the address byte (address and R/W).
  virtual void started(Time t, std::uint8_t address_byte) = 0;
  virtual void byte_started(Time t, std::uint8_t byte) = 0;
  // The ninth bit of the byte last started.
  virtual void acknowledged(bool ack) = 0;
  virtual void stop_started(Time t) = 0;
  virtual void stopped(Time t) = 0;
  // The peripheral disabled: both lines released at once.
  virtual void released(Time t) = 0;
};

class I2cMaster : public Peripheral {
public:
  I2cMaster(Machine &m, GpioPort &pins,
            std::function<std::uint64_t()> kernel_hz);
  void reset() override;
  void archive_state(StateArchive &a) override;
  std::uint32_t read(std::uint32_t offset, unsigned width) override;
  void write(std::uint32_t offset, std::uint32_t value,
             unsigned width) override;

  void attach_device(I2cDevice &d) {
    devices_.push_back(&d);
  }
  void add_listener(I2cListener &l) {
    listeners_.push_back(&l);
  }

  struct Faults {
    bool no_acknowledge = false; // nothing on the bus answers
    int nack_after_bytes = -1;   // bytes acknowledged per transfer, then NACK
    bool timing_writes_ignored = false;   // TIMINGR keeps its value
    bool enable_stuck_off = false;        // PE never sets
    bool analog_filter_stuck_off = false; // ANFOFF reads 1
    bool digital_filter_stuck = false;    // DNF reads 15
  };
  Faults &faults() {
    return faults_;
  }

  // SCL and SDA reach the bus only as AF4 open drain.
  bool pins_connected() const;
  // Duration of one SCL period, synchronisation delays included.
  Time bit_time() const;
  Time scl_low() const;
  Time scl_high() const;
  // From SCL falling to SDA changing (SDADEL).
  Time sda_delay() const;

  std::uint64_t starts() const {
    return starts_;
  }
  std::uint64_t bytes_acked() const {
    return bytes_acked_;
  }
  std::uint64_t nacks() const {
    return nacks_;
  }

private:
  enum class Phase { Idle, Address, Data, Reload, Complete, Stopping };

  std::uint32_t isr() const;
  unsigned nbytes() const {
    return (cr2_ & I2C_CR2_NBYTES_Msk) >> I2C_CR2_NBYTES_Pos;
  }
  bool enabled() const {
    return (cr1_ & I2C_CR1_PE) != 0;
  }
  void software_reset();
  void begin_start();
  void address_done();
  void begin_chunk();
  void feed();
  void byte_done();
  void chunk_end();
  void begin_stop();
  void stop_done();
  void nack();
  void drive(bool scl, bool sda);
  enum class Step { AddressDone, ByteDone, StopDone };
  void schedule(Step step, Time delay);
  void run_step();
  Time tick_time() const;
  struct SclTimes {
    bool valid = false;
    std::uint64_t hz = 0;
    std::uint32_t timingr = 0, cr1 = 0;
    Time low = 0, high = 0;
  };
  const SclTimes &scl_times() const;

  Machine &machine_;
  GpioPort &pins_;
  std::function<std::uint64_t()> kernel_hz_;
  std::vector<I2cDevice *> devices_;
  std::vector<I2cListener *> listeners_;
  I2cDevice *selected_ = nullptr;
  Timer timer_;
  Step next_ = Step::StopDone;
  Faults faults_;
  Phase phase_ = Phase::Idle;

  std::uint32_t cr1_ = 0, cr2_ = 0, oar1_ = 0, oar2_ = 0, timingr_ = 0,
                timeoutr_ = 0;
  bool txis_ = false, nackf_ = false, stopf_ = false, tc_ = false, tcr_ = false,
       busy_ = false;
  bool txdr_full_ = false, in_flight_ = false;
  std::uint8_t txdr_ = 0, shift_ = 0;
  unsigned loaded_ = 0; // bytes of the chunk moved into the shift register
  std::uint64_t acked_in_transfer_ = 0;

  std::uint64_t starts_ = 0, bytes_acked_ = 0, nacks_ = 0;
  mutable SclTimes scl_times_;

  // The state changes only in a register write, a bus step or a reset; a
  // polling loop reads the status many times in between: it is built again
  // only after a change.
  class Changing {
  public:
    explicit Changing(I2cMaster &m) : m_(m) {
      ++m_.changes_;
    }
    ~Changing() {
      ++m_.changes_;
    }
    Changing(const Changing &) = delete;
    Changing &operator=(const Changing &) = delete;

  private:
    I2cMaster &m_;
  };
  std::uint64_t changes_ = 0;
  mutable std::uint64_t isr_built_at_ = ~std::uint64_t{0};
  mutable std::uint32_t isr_ = 0;
};

} // namespace sim
