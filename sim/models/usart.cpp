/*
 * Moves bytes between a USART's registers and its two pins. A byte written to TDR becomes a row of
 * line levels in start_frame(), and launch_frame() then either plays them on the pin edge by edge
 * or hands listeners the whole frame and waits for its end. frame_done() sends the byte waiting in
 * TDR or reports completion. On the other side, pin changes feed the line receiver, whose finished
 * bytes come back through received(). Status flags are kept apart and put together in isr().
 */
#include "usart.h"

#include "core/state_archive.h"

#include "stm32f334x8_regs.h"

namespace sim {
namespace {
using Regs = USART_TypeDef;
constexpr std::uint32_t kBrrWritable =
    USART_BRR_DIV_Mantissa_Msk | USART_BRR_DIV_Fraction_Msk;
constexpr std::uint32_t kTdrWritable = USART_TDR_TDR_Msk;

// Fields the chip takes only while the USART is disabled (UE = 0); written
// while it is enabled, they keep their value.
constexpr std::uint32_t kCr1Locked =
    USART_CR1_M | USART_CR1_OVER8 | USART_CR1_PCE | USART_CR1_PS |
    USART_CR1_WAKE | USART_CR1_DEDT_Msk | USART_CR1_DEAT_Msk;
constexpr std::uint32_t kCr2Locked =
    USART_CR2_ADDM7 | USART_CR2_LBDL | USART_CR2_LBCL | USART_CR2_CPHA |
    USART_CR2_CPOL | USART_CR2_CLKEN | USART_CR2_STOP_Msk | USART_CR2_LINEN |
    USART_CR2_SWAP | USART_CR2_RXINV | USART_CR2_TXINV | USART_CR2_DATAINV |
    USART_CR2_MSBFIRST | USART_CR2_ABREN | USART_CR2_ABRMOD_Msk |
    USART_CR2_ADD0_Msk | USART_CR2_ADD4_Msk;
constexpr std::uint32_t kCr3Locked =
    USART_CR3_IREN | USART_CR3_IRLP | USART_CR3_HDSEL | USART_CR3_NACK |
    USART_CR3_SCEN | USART_CR3_RTSE | USART_CR3_CTSE | USART_CR3_ONEBIT |
    USART_CR3_OVRDIS | USART_CR3_DDRE | USART_CR3_DEM | USART_CR3_DEP |
    USART_CR3_SCARCNT_Msk | USART_CR3_WUS_Msk;
constexpr std::uint32_t kAllLocked = 0xFFFFFFFFU;
} // namespace

Usart::Usart(Machine &m, GpioPort &port, int tx_pin, int rx_pin,
             std::function<std::uint64_t()> kernel_hz)
    : machine_(m), port_(port), tx_pin_(tx_pin), rx_pin_(rx_pin),
      kernel_hz_(std::move(kernel_hz)),
      edge_timer_(m.scheduler(), [this] { next_edge(); }),
      end_timer_(m.scheduler(), [this] { frame_done(); }),
      rx_(m.scheduler(),
          [this](std::uint8_t b, Time, bool ok) { received(b, ok); }) {
  // The bit time is handed over before the edge, because the receiver fixes it for the frame at
  // the start bit. Changes seen with the receiver off are dropped; enabling it reads the pin level
  // afresh.
  port_.on_change(rx_pin_, [this](bool high) {
    if (receiver_on()) {
      rx_.set_bit_ps(bit_ps());
      rx_.line_changed(high, machine_.now());
    }
  });
}

void Usart::reset() {
  edge_timer_.cancel();
  end_timer_.cancel();
  rx_.reset(false);
  cr1_ = USART2_CR1_RESET;
  cr2_ = USART2_CR2_RESET;
  cr3_ = USART2_CR3_RESET;
  brr_ = USART2_BRR_RESET;
  gtpr_ = USART2_GTPR_RESET;
  rtor_ = USART2_RTOR_RESET;
  tdr_ = USART2_TDR_RESET;
  rdr_ = USART2_RDR_RESET;
  tdr_full_ = (USART2_ISR_RESET & USART_ISR_TXE) == 0;
  shifting_ = false;
  tc_ = (USART2_ISR_RESET & USART_ISR_TC) != 0;
  rxne_ = ore_ = fe_ = false;
  burst_open_ = false;
  nbits_ = at_ = 0;
  frames_sent_ = bursts_ = frames_received_ = 0;
}

bool Usart::transmitter_on() const {
  return (cr1_ & USART_CR1_UE) != 0 && (cr1_ & USART_CR1_TE) != 0;
}

bool Usart::receiver_on() const {
  return (cr1_ & USART_CR1_UE) != 0 && (cr1_ & USART_CR1_RE) != 0;
}

// BRR 625 at 72 MHz gives 8680555 ps, about 115200 baud. With OVER8 set, BRR 0x271 has its
// fraction 1 doubled, making 626, and gives 4347222 ps. Zero means no usable rate: without a
// clock, or with BRR below 16, a frame sent does not end and none is received.
std::uint64_t Usart::bit_ps() const {
  const std::uint64_t hz = kernel_hz_ ? kernel_hz_() : 0;
  if (hz == 0 || brr_ < 16) {
    return 0;
  }
  if ((cr1_ & USART_CR1_OVER8) != 0) {
    // With 8-times oversampling BRR[2:0] holds the fraction shifted right.
    const std::uint64_t div = (brr_ & USART_BRR_DIV_Mantissa_Msk) |
                              ((brr_ & (USART_BRR_DIV_Fraction_Msk >> 1)) << 1);
    return div * 1000000000000ULL / (2 * hz);
  }
  return static_cast<std::uint64_t>(brr_) * 1000000000000ULL / hz;
}

std::uint32_t Usart::isr() const {
  std::uint32_t v = 0;
  if (!tdr_full_) {
    v |= USART_ISR_TXE;
  }
  if (tc_) {
    v |= USART_ISR_TC;
  }
  if (rxne_) {
    v |= USART_ISR_RXNE;
  }
  if (ore_) {
    v |= USART_ISR_ORE;
  }
  if (fe_) {
    v |= USART_ISR_FE;
  }
  if (rx_.receiving()) {
    v |= USART_ISR_BUSY;
  }
  // The fault hides the acknowledge bit alone; frames are still sent.
  if (transmitter_on() && !faults_.enable_never_acknowledged) {
    v |= USART_ISR_TEACK;
  }
  if (receiver_on()) {
    v |= USART_ISR_REACK;
  }
  return v;
}

// Reading RDR is the one read that changes state, so it is answered here and the rest goes to
// read().
std::uint32_t Usart::peek(std::uint32_t offset, unsigned width) {
  if ((offset & ~3U) == offsetof(Regs, RDR)) {
    return extract_read(rdr_, offset, width); // RXNE stays as it is
  }
  return read(offset, width);
}

std::uint32_t Usart::read(std::uint32_t offset, unsigned width) {
  if (offset == offsetof(Regs, ISR) && width == 4) {
    return isr(); // what a polling loop reads
  }
  std::uint32_t v = 0;
  switch (offset & ~3U) {
  case offsetof(Regs, CR1):
    v = cr1_;
    break;
  case offsetof(Regs, CR2):
    v = cr2_;
    break;
  case offsetof(Regs, CR3):
    v = cr3_;
    break;
  case offsetof(Regs, BRR):
    v = brr_;
    break;
  case offsetof(Regs, GTPR):
    v = gtpr_;
    break;
  case offsetof(Regs, RTOR):
    v = rtor_;
    break;
  case offsetof(Regs, RQR):
  case offsetof(Regs, ICR):
    v = 0; // write-only
    break;
  case offsetof(Regs, ISR):
    v = isr();
    break;
  case offsetof(Regs, RDR):
    v = rdr_;
    rxne_ = false; // reading the data clears RXNE
    break;
  case offsetof(Regs, TDR):
    v = tdr_;
    break;
  default:
    unmodelled(offset, "read");
  }
  return extract_read(v, offset, width);
}

void Usart::write(std::uint32_t offset, std::uint32_t value, unsigned width) {
  auto put = [&](std::uint32_t &r) {
    r = merge_write(r, offset, value, width);
  };
  // Judged by UE before this write. A CR1 write that sets UE and OVER8 together on a disabled
  // USART therefore takes both, while one that clears UE still leaves the locked fields as they
  // were.
  const bool enabled = (cr1_ & USART_CR1_UE) != 0;
  auto put_locked = [&](std::uint32_t &r, std::uint32_t locked) {
    const std::uint32_t v = merge_write(r, offset, value, width);
    r = enabled ? (v & ~locked) | (r & locked) : v;
  };
  switch (offset & ~3U) {
  case offsetof(Regs, CR1): {
    const bool receiving_before = receiver_on();
    put_locked(cr1_, kCr1Locked);
    // The receiver missed the line's changes while off, so it starts from the pin's present level,
    // and only when RE or UE has just come on.
    if (receiver_on() && !receiving_before) {
      rx_.reset(port_.level(rx_pin_));
    }
    update_tx_idle();
    break;
  }
  case offsetof(Regs, CR2):
    put_locked(cr2_, kCr2Locked);
    break;
  case offsetof(Regs, CR3):
    put_locked(cr3_, kCr3Locked);
    break;
  case offsetof(Regs, BRR):
    put_locked(brr_, kAllLocked);
    brr_ &= kBrrWritable;
    break;
  case offsetof(Regs, GTPR):
    put_locked(gtpr_, kAllLocked);
    break;
  case offsetof(Regs, RTOR):
    put(rtor_);
    break;
  case offsetof(Regs, RQR): {
    const std::uint32_t v = merge_write(0, offset, value, width);
    if ((v & USART_RQR_RXFRQ) != 0) {
      rxne_ = false;
    }
    break;
  }
  case offsetof(Regs, ISR):
  case offsetof(Regs, RDR):
    break; // read-only
  case offsetof(Regs, ICR): {
    const std::uint32_t v = merge_write(0, offset, value, width);
    if ((v & USART_ICR_TCCF) != 0) {
      tc_ = false;
    }
    if ((v & USART_ICR_ORECF) != 0) {
      ore_ = false;
    }
    if ((v & USART_ICR_FECF) != 0) {
      fe_ = false;
    }
    break;
  }
  case offsetof(Regs, TDR):
    tdr_ = merge_write(tdr_, offset, value, width) & kTdrWritable;
    // A write to TDR clears TC; the data waits there while a frame shifts.
    tc_ = false;
    // An idle transmitter takes the byte straight away and TXE stays set. Otherwise the byte waits
    // for frame_done(), or for the CR1 write that enables the transmitter; another write before
    // then replaces it.
    if (transmitter_on() && !shifting_) {
      start_frame(static_cast<std::uint8_t>(tdr_));
    } else {
      tdr_full_ = true;
    }
    break;
  default:
    unmodelled(offset, "write");
  }
}

bool Usart::tx_level() const {
  // When listeners get whole frames the pin itself stays idle, so the level is worked out from the
  // time since the frame began.
  const bool carried = !drive_pins_ && shifting_ && !faults_.stalls &&
                       frame_bit_ps_ != 0 &&
                       port_.mode(tx_pin_) == GpioPort::Mode::Alternate;
  if (!carried) {
    return port_.level(tx_pin_);
  }
  UsartFrame f;
  f.start = frame_start_;
  f.bit_ps = frame_bit_ps_;
  unsigned k = 0;
  while (k + 1 < nbits_ && f.bit_start(k + 1) <= machine_.now()) {
    ++k;
  }
  return bits_[k];
}

void Usart::update_tx_idle() {
  if (transmitter_on() && !shifting_) {
    port_.drive_alternate(tx_pin_, true);
    if (tdr_full_) {
      tdr_full_ = false;
      start_frame(static_cast<std::uint8_t>(tdr_));
    }
  }
}

void Usart::start_frame(std::uint8_t byte) {
  shifting_ = true;
  ++frames_sent_;
  // A burst runs until frame_done() finds no byte to send: three bytes written without a gap count
  // as three frames and one burst.
  if (!burst_open_) {
    burst_open_ = true;
    ++bursts_;
  }
  // Start bit, eight data bits LSB first, stop bits.
  nbits_ = 0;
  // Byte 0x41 with one stop bit becomes 0 1 0 0 0 0 0 1 0 1.
  bits_[nbits_++] = false;
  for (unsigned i = 0; i < 8; ++i) {
    bits_[nbits_++] = ((byte >> i) & 1U) != 0;
  }
  const unsigned stop = (cr2_ & USART_CR2_STOP_Msk) >> USART_CR2_STOP_Pos;
  bits_[nbits_++] = true;
  if (stop == 2U) {
    bits_[nbits_++] = true;
  }
  // A stalled transmitter holds the frame before its start bit: the line
  // stays idle until the stall ends.
  if (faults_.stalls) {
    return;
  }
  launch_frame();
}

// The frame built in bits_ leaves now.
void Usart::launch_frame() {
  frame_start_ = machine_.now();
  frame_bit_ps_ = bit_ps();
  at_ = 0;
  // With no usable bit time the line goes low for the start bit and no timer is armed, so
  // shifting_ stays set and later bytes wait in TDR.
  if (drive_pins_ || frame_bit_ps_ == 0) {
    port_.drive_alternate(tx_pin_, false);
    if (frame_bit_ps_ == 0) {
      return; // the frame never ends
    }
    next_edge();
    return;
  }
  // The line carries the frame only through the pin's alternate function.
  if (port_.mode(tx_pin_) == GpioPort::Mode::Alternate) {
    UsartFrame f;
    f.start = frame_start_;
    f.bit_ps = frame_bit_ps_;
    f.nbits = nbits_;
    f.bits = bits_;
    for (UsartListener *l : listeners_) {
      l->frame_sent(f);
    }
  }
  // Ten bits of 8680555 ps end 86806 ns after the start. Working from the frame's start rounds
  // once and not per bit. The timer is armed even if no listener was told.
  end_timer_.arm_at(frame_start_ + (nbits_ * frame_bit_ps_ + 500U) / 1000U);
}

void Usart::set_stalled(bool on) {
  const bool held = faults_.stalls && shifting_;
  faults_.stalls = on;
  if (!on && held) {
    launch_frame();
  }
}

// Drives the level of bit `at_` and arms the next change, or the frame's end.
void Usart::next_edge() {
  if (at_ >= nbits_) {
    frame_done();
    return;
  }
  port_.drive_alternate(tx_pin_, bits_[at_]);
  // Equal bits are passed over in one step: byte 0x00 needs a single low stretch of nine bits,
  // then the stop bit, then the call that ends the frame.
  unsigned next = at_ + 1;
  while (next < nbits_ && bits_[next] == bits_[at_]) {
    ++next;
  }
  at_ = next;
  edge_timer_.arm_at(frame_start_ + (next * frame_bit_ps_ + 500U) / 1000U);
}

void Usart::frame_done() {
  shifting_ = false;
  // A waiting byte follows without a gap and TC stays clear. If the transmitter was turned off
  // meanwhile, the byte stays in TDR and TC is set.
  if (tdr_full_ && transmitter_on()) {
    tdr_full_ = false;
    start_frame(static_cast<std::uint8_t>(tdr_));
    return;
  }
  tc_ = true;
  burst_open_ = false;
}

void Usart::received(std::uint8_t byte, bool stop_ok) {
  ++frames_received_;
  if (!stop_ok) {
    fe_ = true;
  }
  // The previous byte is still unread. It is kept and ORE set, unless OVRDIS lets the new byte
  // replace it without a flag.
  if (rxne_) {
    if ((cr3_ & USART_CR3_OVRDIS) == 0) {
      ore_ = true; // the new data is lost
    } else {
      rdr_ = byte;
    }
    return;
  }
  rdr_ = byte;
  rxne_ = true;
}

void Usart::archive_state(StateArchive &a) {
  a(faults_, drive_pins_, cr1_, cr2_, cr3_, brr_, gtpr_, rtor_, tdr_, rdr_,
    tdr_full_, shifting_, tc_, rxne_, ore_, fe_, burst_open_, bits_, nbits_,
    at_, frame_start_, frame_bit_ps_, frames_sent_, bursts_, frames_received_,
    rx_);
}

} // namespace sim
