/*
 * Simulates an SPI master that moves bytes between two small FIFOs and the wires. A write to DR
 * queues bytes in tx_, and try_start() takes one frame from there when the SPI is enabled, is
 * master and is not shifting. Normally the listeners then get the whole frame at once and one
 * timer calls frame_end(); with drive_pins_ set, edge() runs for each SCK edge instead. Both paths
 * finish in frame_done(), which stores the received bits and tries to start the next frame. Status
 * bits are worked out at each SR read from the FIFO levels, the flags and the current time.
 */
#include "spi.h"

#include "core/state_archive.h"

#include "stm32f334x8_regs.h"

namespace sim {

// A byte pushed into a full FIFO is dropped without a sign, so callers check the room first and
// count the loss. The index wraps: with head 3 and two bytes held, the next one goes to slot 1.
void ByteFifo::push(std::uint8_t b) {
  if (count_ < kDepth) {
    bytes_[(head_ + count_) % kDepth] = b;
    ++count_;
  }
}

std::uint8_t ByteFifo::pop() {
  if (count_ == 0) {
    // An empty FIFO gives 0 and the head stays put, so a DR read with nothing received disturbs
    // nothing.
    return 0;
  }
  const std::uint8_t b = bytes_[head_];
  head_ = (head_ + 1) % kDepth;
  --count_;
  return b;
}

namespace {
using Regs = SPI_TypeDef;
constexpr std::uint32_t kCr1 = offsetof(Regs, CR1), kCr2 = offsetof(Regs, CR2),
                        kSr = offsetof(Regs, SR), kDr = offsetof(Regs, DR),
                        kCrcpr = offsetof(Regs, CRCPR),
                        kRxcrcr = offsetof(Regs, RXCRCR),
                        kTxcrcr = offsetof(Regs, TXCRCR),
                        kI2scfgr = offsetof(Regs, I2SCFGR),
                        kI2spr = offsetof(Regs, I2SPR);
constexpr std::uint32_t kCr2Writable = 0x7FFFU;
} // namespace

Spi::Spi(Machine &m, const SpiPins &pins, std::function<std::uint64_t()> bus_hz)
    : machine_(m), pins_(pins), bus_hz_(std::move(bus_hz)),
      edge_timer_(m.scheduler(), [this] { edge(); }),
      end_timer_(m.scheduler(), [this] { frame_end(); }) {}

// The faults, listeners and pin driving mode are set from outside and survive a reset.
void Spi::reset() {
  edge_timer_.cancel();
  end_timer_.cancel();
  stuck_.reset();
  cr1_ = SPI1_CR1_RESET;
  cr2_ = SPI1_CR2_RESET; // 8-bit frames
  crcpr_ = SPI1_CRCPR_RESET;
  i2scfgr_ = SPI1_I2SCFGR_RESET;
  i2spr_ = SPI1_I2SPR_RESET;
  tx_.clear();
  rx_.clear();
  ovr_ = modf_ = false;
  ovr_clear_armed_ = modf_clear_armed_ = false;
  shifting_ = false;
  step_ = 0;
  // The port's reset has released both pins already.
  sck_ = mosi_ = false;
  logical_mosi_ = false;
  frames_ = dropped_writes_ = overruns_ = 0;
}

unsigned Spi::frame_bits() const {
  // The field holds the size minus one: 7 means 8 bits. write() replaces codes below 3, so a frame
  // has 4 to 16 bits.
  return ((cr2_ & SPI_CR2_DS_Msk) >> SPI_CR2_DS_Pos) + 1U;
}

unsigned Spi::frame_bytes() const {
  return frame_bits() > 8 ? 2U : 1U;
}

bool Spi::loading() const {
  // True only during the first bit of a frame started from idle. A frame that follows another
  // directly has loaded_at_ equal to its start.
  return shifting_ && machine_.now() < loaded_at_;
}

unsigned Spi::fifo_level() const {
  return tx_.size() + (loading() ? frame_nbytes_ : 0U);
}

// Data waiting with no frame in progress: a clock that never runs.
bool Spi::busy() const {
  if (shifting_) {
    return !loading();
  }
  return (cr1_ & SPI_CR1_SPE) != 0 && tx_.size() > 0;
}

bool Spi::sck_level() const {
  if (drive_pins_ || !shifting_) {
    return pins_.port->level(pins_.sck);
  }
  unsigned n = 0;
  // Counts the edges already past. An odd count means SCK is away from its idle level: with CPOL
  // 0, three edges past reads high.
  while (n < frame_.edges() && frame_.edge_time(n) <= machine_.now()) {
    ++n;
  }
  return frame_.cpol != (n % 2 == 1);
}

bool Spi::mosi_level() const {
  if (drive_pins_ || !shifting_) {
    return pins_.port->level(pins_.mosi);
  }
  unsigned n = 0;
  // Stops one edge earlier than sck_level(), because mosi_at() needs an edge that exists; the last
  // bit stays out to the end.
  while (n + 1 < frame_.edges() && frame_.edge_time(n) <= machine_.now()) {
    ++n;
  }
  return frame_.mosi_at(n);
}

Time Spi::bit_time() const {
  const unsigned br = (cr1_ & SPI_CR1_BR_Msk) >> SPI_CR1_BR_Pos;
  // The prescaler is a power of two from 2 up: BR 0 divides by 2, BR 3 by 16, which at 64 MHz is
  // 250 ns per bit.
  return cycles(2ULL << br, bus_hz_());
}

std::uint32_t Spi::status() const {
  std::uint32_t sr = 0;
  // Without FRXTH a single received byte does not raise RXNE, even with 8-bit frames; the flag
  // waits for two.
  const unsigned rx_threshold =
      (frame_bits() <= 8 && (cr2_ & SPI_CR2_FRXTH) != 0) ? 1U : 2U;
  if (rx_.size() >= rx_threshold) {
    sr |= SPI_SR_RXNE;
  }
  const unsigned level = fifo_level();
  // TXE means at least two bytes are free, so one 16-bit write always fits when it is set.
  if (level <= ByteFifo::kDepth / 2) {
    sr |= SPI_SR_TXE;
  }
  if (modf_) {
    sr |= SPI_SR_MODF;
  }
  if (ovr_) {
    sr |= SPI_SR_OVR;
  }
  if (busy()) {
    sr |= SPI_SR_BSY;
  }
  sr |= rx_.level_code() << SPI_SR_FRLVL_Pos;
  sr |= ByteFifo::level_code(level) << SPI_SR_FTLVL_Pos;
  return sr;
}

std::uint32_t Spi::peek(std::uint32_t offset, unsigned width) {
  // Neither the receive FIFO nor the OVR and MODF clearing sequences move.
  switch (offset & ~3U) {
  case kSr:
    return extract_read(stuck_.read(faults_.stuck, offset, status()), offset,
                        width);
  case kDr:
    // Builds the value as read() does but copies the bytes instead of popping them; places past
    // the end give 0.
    return width >= 2 ? rx_.at(0) | (static_cast<std::uint32_t>(rx_.at(1)) << 8)
                      : rx_.at(0);
  default:
    // In read() only SR and DR move the FIFO or the clearing sequences, so the other registers can
    // share it.
    return read(offset, width);
  }
}

std::uint32_t Spi::read(std::uint32_t offset, unsigned width) {
  std::uint32_t v = 0;
  switch (offset & ~3U) {
  case kCr1:
    v = cr1_;
    break;
  case kCr2:
    v = cr2_;
    break;
  case kSr:
    // Taken before the flag is cleared: after an overrun and a DR read, this SR read still shows
    // OVR and the next one does not.
    v = status();
    if (ovr_clear_armed_) {
      ovr_ = false;
      ovr_clear_armed_ = false;
    }
    // Reading SR with MODF set is the first half of clearing it; the next CR1 write is the second.
    modf_clear_armed_ = modf_;
    break;
  case kDr:
    // The access width decides how many bytes leave the receive FIFO.
    v = rx_.pop();
    if (width >= 2) {
      v |= static_cast<std::uint32_t>(rx_.pop()) << 8;
    }
    // Armed only if the overrun already stands at this read; the SR read that follows clears it.
    ovr_clear_armed_ = ovr_;
    return v;
  case kCrcpr:
    v = crcpr_;
    break;
  case kRxcrcr:
  case kTxcrcr:
    v = 0; // CRC not modelled
    break;
  case kI2scfgr:
    v = i2scfgr_;
    break;
  case kI2spr:
    v = i2spr_;
    break;
  default:
    unmodelled(offset, "read");
  }
  return extract_read(stuck_.read(faults_.stuck, offset, v), offset, width);
}

void Spi::write(std::uint32_t offset, std::uint32_t value, unsigned width) {
  stuck_.wrote(faults_.stuck, offset);
  switch (offset & ~3U) {
  case kCr1:
    write_cr1(merge_write(cr1_, offset, value, width) & 0xFFFFU);
    break;
  case kCr2: {
    std::uint32_t v = merge_write(cr2_, offset, value, width) & kCr2Writable;
    // Sizes below 4 bits are not used; the hardware forces 8 bits.
    if (((v & SPI_CR2_DS_Msk) >> SPI_CR2_DS_Pos) < 3U) {
      v = (v & ~SPI_CR2_DS_Msk) | (SPI1_CR2_RESET & SPI_CR2_DS_Msk);
    }
    cr2_ = v;
    break;
  }
  case kSr:
    break; // CRCERR only, not modelled
  case kDr: {
    // An 8-bit access queues one byte; a 16-bit (or wider) one queues two,
    // which with frames of 8 bits or less are two frames.
    const unsigned n = width == 1 ? 1U : 2U;
    for (unsigned i = 0; i < n; ++i) {
      const auto b = static_cast<std::uint8_t>(value >> (8 * i));
      // Checks the level the status shows, not tx_.size(), so a frame still being loaded takes up
      // room. Each byte is judged alone: at level 3 a 16-bit write queues its low byte and drops
      // the high one.
      if (fifo_level() >= ByteFifo::kDepth) {
        ++dropped_writes_;
      } else {
        tx_.push(b);
      }
    }
    // Called after both bytes are queued, since a frame of more than 8 bits needs the two
    // together.
    try_start(false);
    break;
  }
  case kCrcpr:
    crcpr_ = merge_write(crcpr_, offset, value, width) & 0xFFFFU;
    break;
  case kRxcrcr:
  case kTxcrcr:
    break;
  case kI2scfgr:
    i2scfgr_ = merge_write(i2scfgr_, offset, value, width);
    break;
  case kI2spr:
    i2spr_ = merge_write(i2spr_, offset, value, width);
    break;
  default:
    unmodelled(offset, "write");
  }
}

void Spi::write_cr1(std::uint32_t v) {
  // Cleared before the new value is checked, so a write that still has SSI low raises MODF again.
  if (modf_clear_armed_) {
    modf_ = false;
    modf_clear_armed_ = false;
  }
  const bool was_enabled = (cr1_ & SPI_CR1_SPE) != 0;
  cr1_ = v;
  // A master whose slave select input reads low has lost the bus.
  const bool master = (cr1_ & SPI_CR1_MSTR) != 0;
  if (master && (cr1_ & SPI_CR1_SSM) != 0 && (cr1_ & SPI_CR1_SSI) == 0) {
    modf_ = true;
    cr1_ &= ~(SPI_CR1_SPE | SPI_CR1_MSTR);
  }
  const bool enabled = (cr1_ & SPI_CR1_SPE) != 0;
  // Compared after the mode fault check, which may itself have cleared SPE; that cuts a running
  // frame as well.
  if (was_enabled && !enabled) {
    abort_frame();
  }
  if (!shifting_) {
    drive_sck((cr1_ & SPI_CR1_CPOL) != 0);
  }
  // Bytes may have been queued before SPE was set; they start moving here.
  try_start(false);
}

void Spi::abort_frame() {
  // Disabling in the middle of a transfer loses what was not sent.
  edge_timer_.cancel();
  if (shifting_ && !drive_pins_) {
    end_timer_.cancel();
    unsigned done = 0;
    // Listeners are told how many edges had passed, so they can tell a cut frame from a whole one.
    // Received bytes already in rx_ are kept.
    while (done < frame_.edges() && frame_.edge_time(done) <= machine_.now()) {
      ++done;
    }
    for (SpiListener *l : listeners_) {
      l->frame_ended(frame_, done);
    }
  }
  shifting_ = false;
  tx_.clear();
}

void Spi::drive_sck(bool level) {
  // Only changes reach the port, so sck_ has to match what the port was last given.
  if (level != sck_) {
    sck_ = level;
    pins_.port->drive_alternate(pins_.sck, level);
  }
}

void Spi::drive_mosi(bool level) {
  if (level != mosi_) {
    mosi_ = level;
    pins_.port->drive_alternate(pins_.mosi, level);
  }
}

bool Spi::bit_of(unsigned i) const {
  // Here i counts in sending order: for 8 bits MSB first, i = 0 picks position 7.
  const unsigned pos = (cr1_ & SPI_CR1_LSBFIRST) != 0 ? i : bits_ - 1U - i;
  return ((shift_out_ >> pos) & 1U) != 0;
}

void Spi::set_clock_stalled(bool on) {
  faults_.clock_stalled = on;
  try_start(false);
}

void Spi::try_start(bool back_to_back) {
  if (shifting_ || faults_.clock_stalled) {
    return;
  }
  if ((cr1_ & SPI_CR1_SPE) == 0 || (cr1_ & SPI_CR1_MSTR) == 0) {
    return;
  }
  const unsigned nbytes = frame_bytes();
  if (tx_.size() < nbytes) {
    return;
  }
  shift_out_ = tx_.pop();
  if (nbytes == 2) {
    shift_out_ |= static_cast<std::uint32_t>(tx_.pop()) << 8;
  }
  bits_ = frame_bits();
  // A frame shorter than 8 bits still takes a whole byte from the FIFO; the bits above its size
  // are not sent.
  shift_out_ &= (1U << bits_) - 1U;
  shift_in_ = 0;
  step_ = 0;
  shifting_ = true;
  frame_start_ = machine_.now();
  frame_nbytes_ = nbytes;
  const unsigned br = (cr1_ & SPI_CR1_BR_Msk) >> SPI_CR1_BR_Pos;
  // Divider and bus clock are fixed for the whole frame, so a clock change in the middle affects
  // the next frame only.
  divider_ = 2ULL << br;
  hz_ = bus_hz_();
  loaded_at_ =
      back_to_back ? frame_start_ : frame_start_ + cycles(divider_, hz_);
  if (drive_pins_) {
    // Phase 0: the first bit is on MOSI half a period before the first
    // edge.
    if ((cr1_ & SPI_CR1_CPHA) == 0) {
      drive_mosi(bit_of(0));
    }
    edge_timer_.arm_at(frame_start_ + cycles(divider_, 2 * hz_));
    return;
  }
  frame_ = SpiFrame{};
  frame_.start = frame_start_;
  frame_.divider = divider_;
  frame_.hz = hz_;
  frame_.bits = bits_;
  for (unsigned i = 0; i < bits_; ++i) {
    // Reordered so that the first bit sent is bit 0, whatever LSBFIRST says: 0x80 sent MSB first
    // becomes 0x01.
    frame_.out |= (bit_of(i) ? 1U : 0U) << i;
  }
  frame_.cpol = (cr1_ & SPI_CR1_CPOL) != 0;
  frame_.cpha = (cr1_ & SPI_CR1_CPHA) != 0;
  frame_.mosi_before = logical_mosi_;
  for (SpiListener *l : listeners_) {
    l->frame_started(frame_);
  }
  end_timer_.arm_at(frame_.end());
}

// The whole frame at once: MISO is read as it stands, MOSI and SCK are left
// where the last edge leaves them.
void Spi::frame_end() {
  const bool miso = pins_.port->driven_level(pins_.miso);
  // Each received bit takes the same level: 8 bits with MISO high give 0xFF.
  shift_in_ = miso ? (1U << bits_) - 1U : 0U;
  logical_mosi_ = frame_.bit(bits_ - 1);
  // The number of edges is even, so SCK is back at idle and only MOSI has to be moved.
  drive_mosi(logical_mosi_);
  // Has to come before frame_done(), which may overwrite frame_ and announce the next frame.
  for (SpiListener *l : listeners_) {
    l->frame_ended(frame_, frame_.edges());
  }
  frame_done();
}

// One SCK edge; edges alternate leading (away from the idle level) and
// trailing. Phase 0 samples on the leading edge and shifts on the trailing
// one, phase 1 the other way round. The edge comes before the new data bit,
// so a receiver sampling on that edge still sees the previous bit.
void Spi::edge() {
  const bool cpol = (cr1_ & SPI_CR1_CPOL) != 0;
  const bool cpha = (cr1_ & SPI_CR1_CPHA) != 0;
  const bool leading = step_ % 2 == 0;
  const unsigned i = step_ / 2;
  drive_sck(leading ? !cpol : cpol);
  const bool sample = leading != cpha;
  if (sample) {
    const bool miso = pins_.port->driven_level(pins_.miso);
    // Puts the bit where its order requires, so shift_in_ needs no reversal at the end.
    shift_in_ |= (miso ? 1U : 0U)
                 << ((cr1_ & SPI_CR1_LSBFIRST) != 0 ? i : bits_ - 1U - i);
  } else if (cpha) {
    drive_mosi(bit_of(i));
    logical_mosi_ = mosi_;
  } else if (i + 1 < bits_) {
    drive_mosi(bit_of(i + 1));
    logical_mosi_ = mosi_;
  }
  ++step_;
  if (step_ < 2 * bits_) {
    // Timed from the start of the frame, not from the previous edge, so rounding cannot add up
    // over the frame.
    edge_timer_.arm_at(frame_start_ +
                       cycles((step_ + 1ULL) * divider_, 2 * hz_));
  } else {
    frame_done();
  }
}

void Spi::frame_done() {
  // Cleared first, because try_start() below refuses while a frame is shifting.
  shifting_ = false;
  ++frames_;
  const unsigned nbytes = frame_bytes();
  // On overrun the new frame is lost whole and the older bytes stay; it still counts in frames_.
  if (rx_.space() < nbytes) {
    ovr_ = true;
    ++overruns_;
  } else {
    rx_.push(static_cast<std::uint8_t>(shift_in_));
    if (nbytes == 2) {
      rx_.push(static_cast<std::uint8_t>(shift_in_ >> 8));
    }
  }
  try_start(true);
}

void Spi::archive_state(StateArchive &a) {
  // Pins, clock source and listeners are wiring set up by the constructor and add_listener(), so
  // they are not listed.
  a(faults_, drive_pins_, stuck_, cr1_, cr2_, crcpr_, i2scfgr_, i2spr_, tx_,
    rx_, ovr_, modf_, ovr_clear_armed_, modf_clear_armed_, shifting_,
    shift_out_, shift_in_, bits_, step_, frame_start_, loaded_at_,
    frame_nbytes_, frame_, logical_mosi_, divider_, hz_, sck_, mosi_, frames_,
    dropped_writes_, overruns_);
}

} // namespace sim
