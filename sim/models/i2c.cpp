/*
 * Runs master transfers as a state machine that register writes and a single timer push forward.
 * Setting START in CR2 leads through begin_start() and address_done() to begin_chunk(); feed() and
 * byte_done() then alternate until chunk_end() stops the bus or waits for software. While a byte,
 * an address or a STOP is on the wire, the timer holds the next step; when TXDR is empty, or in
 * the Reload and Complete phases, nothing is scheduled and only a register write continues. The
 * entry points that change state hold a Changing object, which makes the cached status word stale.
 */
#include "i2c.h"

#include "core/state_archive.h"
#include "stm32f334x8_regs.h"

namespace sim {
namespace {

using Regs = I2C_TypeDef;
constexpr std::uint32_t kCr1Mask = 0x00FFDFFFU; // SWRST is write-only
constexpr std::uint32_t kCr1FilterMask = I2C_CR1_ANFOFF | I2C_CR1_DNF_Msk;
constexpr std::uint32_t kCr2Mask = 0x07FFFFFFU; // CR2[26:0]
constexpr std::uint32_t kTimingMask =
    I2C_TIMINGR_PRESC_Msk | I2C_TIMINGR_SCLDEL_Msk | I2C_TIMINGR_SDADEL_Msk |
    I2C_TIMINGR_SCLH_Msk | I2C_TIMINGR_SCLL_Msk;
constexpr std::uint32_t kOar1Mask = I2C_OAR1_OA1EN | I2C_OAR1_OA1MODE |
                                    I2C_OAR1_OA1_8_Msk | I2C_OAR1_OA1_1_Msk |
                                    I2C_OAR1_OA1_0_Msk;
constexpr std::uint32_t kOar2Mask =
    I2C_OAR2_OA2EN | I2C_OAR2_OA2MSK_Msk | I2C_OAR2_OA2_Msk;

unsigned field(std::uint32_t v, std::uint32_t mask, unsigned pos) {
  return (v & mask) >> pos;
}
// Input delay of the analogue noise filter.
constexpr Time kAnalogFilterDelay = 100 * kNanosecond;

} // namespace

I2cMaster::I2cMaster(Machine &m, GpioPort &pins,
                     std::function<std::uint64_t()> kernel_hz)
    : machine_(m), pins_(pins), kernel_hz_(std::move(kernel_hz)),
      timer_(m.scheduler(), [this] { run_step(); }) {
  // Qualified, as virtual dispatch in a constructor would not reach a derived class anyway.
  I2cMaster::reset(); // power-on state; machine power-up resets it again
}

void I2cMaster::reset() {
  // The change count moves on entry and again on exit, so a status word cached by a callback in
  // between is not reused afterwards.
  const Changing changing(*this);
  cr1_ = I2C1_CR1_RESET;
  cr2_ = I2C1_CR2_RESET;
  oar1_ = I2C1_OAR1_RESET;
  oar2_ = I2C1_OAR2_RESET;
  timingr_ = I2C1_TIMINGR_RESET;
  timeoutr_ = I2C1_TIMEOUTR_RESET;
  // Cleared before software_reset(), which would otherwise call stopped() on the device.
  selected_ = nullptr; // the devices are reset with the bench
  software_reset();
  starts_ = bytes_acked_ = nacks_ = 0;
}

// PE cleared: the state machine and the flags go back to their reset
// values; the configuration registers keep theirs.
void I2cMaster::software_reset() {
  // A step left pending would run later against the idle state and finish a transfer that no
  // longer exists.
  timer_.cancel();
  // Must be tested before phase_ goes to Idle: listeners hear of a release only if a transfer was
  // cut short.
  if (phase_ != Phase::Idle) {
    for (I2cListener *l : listeners_) {
      l->released(machine_.now());
    }
  }
  if (selected_ != nullptr) {
    I2cDevice *const d = selected_;
    selected_ = nullptr; // first: the device may end the run
    d->stopped();
  }
  phase_ = Phase::Idle;
  txis_ = nackf_ = stopf_ = tc_ = tcr_ = busy_ = false;
  txdr_full_ = in_flight_ = false;
  loaded_ = 0;
}

// Pin 6 carries SCL and pin 7 SDA. If either is set up differently, addresses and data bytes are
// not acknowledged.
bool I2cMaster::pins_connected() const {
  return pins_.is_alternate(6, 4) && pins_.is_alternate(7, 4) &&
         pins_.open_drain(6) && pins_.open_drain(7);
}

Time I2cMaster::tick_time() const {
  const std::uint64_t hz = kernel_hz_ ? kernel_hz_() : 8000000U;
  return cycles(1, hz == 0 ? 8000000U : hz);
}

// Each SCL edge is seen through the filters and resynchronised to the
// kernel clock (2 to 3 cycles, 3 taken) before the counters run. Asked for
// every byte: kept until the clock or the settings change.
const I2cMaster::SclTimes &I2cMaster::scl_times() const {
  const std::uint64_t hz = kernel_hz_ ? kernel_hz_() : 8000000U;
  SclTimes &c = scl_times_;
  // The whole of CR1 is part of the key, so changing an unrelated bit also causes a new
  // calculation, which is harmless.
  if (c.valid && c.hz == hz && c.timingr == timingr_ && c.cr1 == cr1_) {
    return c;
  }
  const unsigned presc =
      field(timingr_, I2C_TIMINGR_PRESC_Msk, I2C_TIMINGR_PRESC_Pos);
  const unsigned scll =
      field(timingr_, I2C_TIMINGR_SCLL_Msk, I2C_TIMINGR_SCLL_Pos);
  const unsigned sclh =
      field(timingr_, I2C_TIMINGR_SCLH_Msk, I2C_TIMINGR_SCLH_Pos);
  const unsigned dnf = field(cr1_, I2C_CR1_DNF_Msk, I2C_CR1_DNF_Pos);
  Time sync = cycles(3 + dnf, hz);
  if ((cr1_ & I2C_CR1_ANFOFF) == 0) {
    sync += kAnalogFilterDelay;
  }
  // At 8 MHz with PRESC 1, SCLL 19, SCLH 15, DNF 0 and the analogue filter on, sync is 375 + 100
  // ns. Low is 40 cycles plus sync, 5.475 us; high is 32 cycles plus sync, 4.475 us; a bit takes
  // 9.95 us.
  c.low = cycles(static_cast<std::uint64_t>(scll + 1) * (presc + 1), hz) + sync;
  c.high =
      cycles(static_cast<std::uint64_t>(sclh + 1) * (presc + 1), hz) + sync;
  c.hz = hz;
  c.timingr = timingr_;
  c.cr1 = cr1_;
  c.valid = true;
  return c;
}

Time I2cMaster::scl_low() const {
  return scl_times().low;
}

Time I2cMaster::scl_high() const {
  return scl_times().high;
}

Time I2cMaster::sda_delay() const {
  const std::uint64_t hz = kernel_hz_ ? kernel_hz_() : 8000000U;
  const unsigned presc = (timingr_ >> 28) & 0xFU;
  const unsigned sdadel = (timingr_ >> 16) & 0xFU;
  // SDADEL is not incremented, unlike SCLL and SCLH, so 0 means no delay. PRESC 1 and SDADEL 2
  // give 4 cycles, 500 ns at 8 MHz.
  return cycles(static_cast<std::uint64_t>(sdadel) * (presc + 1), hz);
}

Time I2cMaster::bit_time() const {
  const SclTimes &t = scl_times();
  return t.low + t.high;
}

// Read at every look of a polling loop: built without branches.
inline std::uint32_t I2cMaster::isr() const {
  auto flag = [](bool on, std::uint32_t pos) {
    return static_cast<std::uint32_t>(on) << pos;
  };
  // TXE is the inverse of txdr_full_, and DIR mirrors the direction bit in CR2; neither has a flag
  // of its own.
  return flag(!txdr_full_, I2C_ISR_TXE_Pos) | flag(txis_, I2C_ISR_TXIS_Pos) |
         flag(nackf_, I2C_ISR_NACKF_Pos) | flag(stopf_, I2C_ISR_STOPF_Pos) |
         flag(tc_, I2C_ISR_TC_Pos) | flag(tcr_, I2C_ISR_TCR_Pos) |
         flag(busy_, I2C_ISR_BUSY_Pos) |
         flag((cr2_ & I2C_CR2_RD_WRN) != 0, I2C_ISR_DIR_Pos);
}

std::uint32_t I2cMaster::read(std::uint32_t offset, unsigned width) {
  if (offset == offsetof(Regs, ISR) && width == 4) {
    // What a polling loop reads.
    if (isr_built_at_ != changes_) {
      isr_ = isr();
      isr_built_at_ = changes_;
    }
    return isr_;
  }
  std::uint32_t v = 0;
  switch (offset & ~3U) {
  case offsetof(Regs, CR1): {
    v = cr1_;
    // These faults alter only the value read back; the timing goes on using cr1_.
    if (faults_.analog_filter_stuck_off) {
      v |= I2C_CR1_ANFOFF;
    }
    if (faults_.digital_filter_stuck) {
      v |= I2C_CR1_DNF_Msk;
    }
    break;
  }
  case offsetof(Regs, CR2):
    v = cr2_;
    break;
  case offsetof(Regs, OAR1):
    v = oar1_;
    break;
  case offsetof(Regs, OAR2):
    v = oar2_;
    break;
  case offsetof(Regs, TIMINGR):
    v = timingr_;
    break;
  case offsetof(Regs, TIMEOUTR):
    v = timeoutr_;
    break;
  case offsetof(Regs, ISR):
    v = isr();
    break;
  case offsetof(Regs, ICR):  // ICR reads 0
  case offsetof(Regs, PECR): // PECR: no PEC in use
  case offsetof(Regs, RXDR): // RXDR: nothing is ever received
    break;
  case offsetof(Regs, TXDR):
    v = txdr_;
    break;
  default:
    unmodelled(offset, "read");
  }
  return extract_read(v, offset, width);
}

void I2cMaster::write(std::uint32_t offset, std::uint32_t value,
                      unsigned width) {
  const Changing changing(*this);
  const std::uint32_t word = offset & ~3U;
  switch (word) {
  case offsetof(Regs, CR1): {
    const std::uint32_t v = merge_write(cr1_, offset, value, width);
    const bool was_on = enabled();
    std::uint32_t next = v & kCr1Mask;
    if (was_on) {
      // The filters only change while the peripheral is off.
      next = (next & ~kCr1FilterMask) | (cr1_ & kCr1FilterMask);
    }
    if (faults_.enable_stuck_off) {
      next &= ~I2C_CR1_PE;
    }
    cr1_ = next;
    // Only a change of PE acts here. Clearing it aborts the transfer first, then lets both lines
    // go high.
    if (was_on && !enabled()) {
      software_reset();
      drive(true, true);
    } else if (!was_on && enabled()) {
      drive(true, true); // lines released, pulled up
    }
    break;
  }
  case offsetof(Regs, CR2): {
    const std::uint32_t v = merge_write(cr2_, offset, value, width) & kCr2Mask;
    // START and STOP count only on a change from 0 to 1. The bits stay set while the condition is
    // in progress, so writing the same word back does not request it twice.
    const bool start = (v & I2C_CR2_START) != 0 && (cr2_ & I2C_CR2_START) == 0;
    const bool stop = (v & I2C_CR2_STOP) != 0 && (cr2_ & I2C_CR2_STOP) == 0;
    cr2_ = v;
    if (!enabled()) {
      // With the peripheral off, the other fields are kept but a request is dropped, so it cannot
      // fire when PE is set later.
      cr2_ &= ~(I2C_CR2_START | I2C_CR2_STOP);
      break;
    }
    if (phase_ == Phase::Reload && nbytes() != 0) {
      // A new count while TCR is set resumes the transfer.
      tcr_ = false;
      // The new word also brings its own RELOAD and AUTOEND. A 300-byte transfer can go as 255
      // with RELOAD, then 45 with AUTOEND.
      begin_chunk();
    } else if (phase_ == Phase::Complete) {
      // A START here is a repeated one: no STOP goes out, and busy_ has stayed set. It wins if
      // both bits are newly set.
      if (start) {
        tc_ = false;
        begin_start();
      } else if (stop) {
        tc_ = false;
        begin_stop();
      }
    } else if (phase_ == Phase::Idle && start) {
      begin_start();
    }
    break;
  }
  case offsetof(Regs, OAR1):
    oar1_ = merge_write(oar1_, offset, value, width) & kOar1Mask;
    break;
  case offsetof(Regs, OAR2):
    oar2_ = merge_write(oar2_, offset, value, width) & kOar2Mask;
    break;
  case offsetof(Regs, TIMINGR):
    if (!enabled() && !faults_.timing_writes_ignored) {
      timingr_ = merge_write(timingr_, offset, value, width) & kTimingMask;
    }
    break;
  case offsetof(Regs, TIMEOUTR):
    timeoutr_ = merge_write(timeoutr_, offset, value, width);
    break;
  case offsetof(Regs, ISR): {
    // Software may set TXE to flush TXDR.
    const std::uint32_t v = merge_write(0, offset, value, width);
    if ((v & I2C_ISR_TXE) != 0) {
      txdr_full_ = false;
    }
    break;
  }
  case offsetof(Regs, ICR): {
    const std::uint32_t v = merge_write(0, offset, value, width);
    // Writing 1 clears a flag. TC and TCR are not cleared here but by the CR2 write that carries
    // the transfer on.
    if ((v & I2C_ICR_NACKCF) != 0) {
      nackf_ = false;
    }
    if ((v & I2C_ICR_STOPCF) != 0) {
      stopf_ = false;
    }
    break;
  }
  case offsetof(Regs, PECR):
  case offsetof(Regs, RXDR):
    break; // read-only
  case offsetof(Regs, TXDR):
    if (!enabled()) {
      break;
    }
    txdr_ = static_cast<std::uint8_t>(merge_write(0, offset, value, width));
    txdr_full_ = true;
    txis_ = false;
    // Restarts a transfer stalled for data. In any other state the byte waits in TXDR until feed()
    // is next called, so the first byte may be written ahead of START.
    if (phase_ == Phase::Data && !in_flight_) {
      feed();
    }
    break;
  default:
    unmodelled(offset, "write");
  }
}

void I2cMaster::schedule(Step step, Time delay) {
  // There is one next_ for one timer, so a step must only be scheduled when no other is pending.
  next_ = step;
  timer_.arm_in(delay);
}

void I2cMaster::run_step() {
  // Timer steps do not pass through write(), so they need their own mark for the cached status.
  const Changing changing(*this);
  switch (next_) {
  case Step::AddressDone:
    address_done();
    break;
  case Step::ByteDone:
    byte_done();
    break;
  case Step::StopDone:
    stop_done();
    break;
  }
}

// Only START and STOP reach the pins (SCL stays low in between): an event
// per bit would cost time for nothing the bench reads.
void I2cMaster::drive(bool scl, bool sda) {
  pins_.drive_alternate(6, scl);
  pins_.drive_alternate(7, sda);
}

// START, then the address byte and its acknowledge bit.
void I2cMaster::begin_start() {
  busy_ = true;
  ++starts_;
  acked_in_transfer_ = 0;
  phase_ = Phase::Address;
  // With 0x78 in SADD, the address 0x3C sits in bits 7:1; the byte is 0x78 for a write and 0x79
  // for a read.
  const auto address_byte = static_cast<std::uint8_t>(
      (cr2_ & I2C_CR2_SADD1_Msk) | ((cr2_ & I2C_CR2_RD_WRN) != 0 ? 1U : 0U));
  for (I2cListener *l : listeners_) {
    l->started(machine_.now(), address_byte);
  }
  // SDA falls while SCL is high, which is the START condition; only then does SCL fall. Merging
  // the two calls would lose that order.
  drive(true, false);
  drive(false, false);
  // The hold time, then eight bits and the acknowledge.
  schedule(Step::AddressDone, scl_high() + 9 * bit_time());
}

void I2cMaster::address_done() {
  // START stays readable as 1 until the address has been sent, then clears whether or not a device
  // answers.
  cr2_ &= ~I2C_CR2_START;
  // A 7-bit address sits in SADD[7:1].
  const std::uint8_t addr = static_cast<std::uint8_t>(
      field(cr2_, I2C_CR2_SADD1_Msk, I2C_CR2_SADD1_Pos));
  const bool read = (cr2_ & I2C_CR2_RD_WRN) != 0;
  selected_ = nullptr;
  if (pins_connected() && !faults_.no_acknowledge) {
    for (I2cDevice *d : devices_) {
      // addressed() is asked only of devices with this address, in the order attached; if one
      // refuses, the search goes on.
      if (d->bus_address() == addr && d->addressed(read)) {
        selected_ = d;
        break;
      }
    }
  }
  for (I2cListener *l : listeners_) {
    l->acknowledged(selected_ != nullptr);
  }
  if (selected_ == nullptr) {
    nack();
    return;
  }
  phase_ = Phase::Data;
  begin_chunk();
}

void I2cMaster::begin_chunk() {
  phase_ = Phase::Data;
  loaded_ = 0;
  // An empty chunk ends at once. NBYTES 0 with AUTOEND thus probes an address: START, address,
  // STOP.
  if (nbytes() == 0) {
    chunk_end();
    return;
  }
  feed();
}

// Moves TXDR into the shift register if the chunk wants another byte;
// otherwise SCL stays stretched with TXIS up until software writes TXDR.
void I2cMaster::feed() {
  // Keeps a second byte from overwriting shift_ while one is on the wire, and stops at the chunk's
  // count.
  if (in_flight_ || loaded_ >= nbytes()) {
    return;
  }
  if (!txdr_full_) {
    txis_ = true;
    return;
  }
  shift_ = txdr_;
  txdr_full_ = false;
  ++loaded_;
  in_flight_ = true;
  // TXIS asks for the next byte while this one is still being sent. For NBYTES 2 it is set after
  // the first load and clear after the second.
  txis_ = loaded_ < nbytes();
  for (I2cListener *l : listeners_) {
    l->byte_started(machine_.now(), shift_);
  }
  schedule(Step::ByteDone, 9 * bit_time());
}

void I2cMaster::byte_done() {
  in_flight_ = false;
  // A limit of 2 lets two bytes through and refuses the third; -1 disables the fault. The count
  // runs on across reloaded chunks and restarts at each START.
  const bool refused = faults_.nack_after_bytes >= 0 &&
                       acked_in_transfer_ >=
                           static_cast<std::uint64_t>(faults_.nack_after_bytes);
  // written() comes last in the chain, so the device never sees a byte that is refused for another
  // reason.
  const bool ack = pins_connected() && !faults_.no_acknowledge && !refused &&
                   selected_ != nullptr && selected_->written(shift_);
  for (I2cListener *l : listeners_) {
    l->acknowledged(ack);
  }
  if (!ack) {
    nack();
    return;
  }
  ++bytes_acked_;
  ++acked_in_transfer_;
  if (loaded_ < nbytes()) {
    feed();
  } else {
    chunk_end();
  }
}

void I2cMaster::chunk_end() {
  txis_ = false;
  // RELOAD is tested first and so overrides AUTOEND.
  if ((cr2_ & I2C_CR2_RELOAD) != 0) {
    phase_ = Phase::Reload;
    tcr_ = true;
  } else if ((cr2_ & I2C_CR2_AUTOEND) != 0) {
    begin_stop();
  } else {
    phase_ = Phase::Complete;
    tc_ = true;
  }
}

// In master mode a NACK is followed by an automatic STOP.
void I2cMaster::nack() {
  ++nacks_;
  nackf_ = true;
  txis_ = false;
  // Taken whatever RELOAD and AUTOEND say. After a refused data byte selected_ is still set, so
  // stop_done() tells the device.
  begin_stop();
}

void I2cMaster::begin_stop() {
  phase_ = Phase::Stopping;
  // Set for automatic stops as well, so CR2 shows STOP until stop_done() clears it.
  cr2_ |= I2C_CR2_STOP;
  for (I2cListener *l : listeners_) {
    l->stop_started(machine_.now());
  }
  schedule(Step::StopDone, bit_time());
}

void I2cMaster::stop_done() {
  // SCL rises while SDA is low, then SDA rises: the STOP condition.
  drive(true, false);
  drive(true, true);
  cr2_ &= ~I2C_CR2_STOP;
  stopf_ = true;
  busy_ = false;
  // Flags and phase are settled before the callbacks, which therefore find the bus idle.
  phase_ = Phase::Idle;
  for (I2cListener *l : listeners_) {
    l->stopped(machine_.now());
  }
  if (selected_ != nullptr) {
    I2cDevice *const d = selected_;
    selected_ = nullptr; // first: the device may end the run
    d->stopped();
  }
}

void I2cMaster::archive_state(StateArchive &a) {
  // The cached times and status word are archived with the values that validate them, so they
  // remain matched.
  a(selected_, next_, faults_, phase_, cr1_, cr2_, oar1_, oar2_, timingr_,
    timeoutr_, txis_, nackf_, stopf_, tc_, tcr_, busy_, txdr_full_, in_flight_,
    txdr_, shift_, loaded_, acked_in_transfer_, starts_, bytes_acked_, nacks_,
    scl_times_, changes_, isr_built_at_, isr_);
}

} // namespace sim
