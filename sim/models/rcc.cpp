/*
 * Models the reset and clock controller as register state plus three timers, and derives the bus
 * and kernel frequencies from that state when asked. A write stores its bits and may arm a timer
 * for an oscillator start, a PLL lock or a SYSCLK switch; the timer callback later updates the
 * ready flag or the switch status that read() reports. The frequency getters follow the completed
 * switch in sws_, not the one requested in cfgr_, and no frequency is cached here. Writes, timer
 * events and reset advance changes_, so a holder of a derived value can tell that it is stale.
 */
#include "rcc.h"

#include "core/state_archive.h"

#include "stm32f334x8_regs.h"

namespace sim {
namespace {
using Regs = RCC_TypeDef;
constexpr std::uint32_t field(std::uint32_t value, std::uint32_t mask,
                              unsigned pos) {
  return (value & mask) >> pos;
}
// The factory calibration of the simulated part.
constexpr std::uint32_t kHsiCal =
    field(RCC_CR_RESET, RCC_CR_HSICAL_Msk, RCC_CR_HSICAL_Pos);
// Right shifts indexed by the HPRE code. Codes below 8 do not divide, and there is no division by
// 32: code 11 shifts by 4 (divide by 16), code 12 by 6 (divide by 64).
constexpr std::uint8_t kAhbShift[16] = {0, 0, 0, 0, 0, 0, 0, 0,
                                        1, 2, 3, 4, 6, 7, 8, 9};
constexpr std::uint8_t kApbShift[8] = {0, 0, 0, 0, 1, 2, 3, 4};
} // namespace

Rcc::Rcc(Machine &m)
    : machine_(m), pll_timer_(m.scheduler(), [this] { pll_locked_now(); }),
      hsi_timer_(m.scheduler(), [this] { hsi_ready_now(); }),
      switch_timer_(m.scheduler(), [this] { switch_done(); }) {}

void Rcc::reset() {
  ++changes_;
  // An oscillator start, lock or switch begun before the reset must not complete into the reset
  // state.
  pll_timer_.cancel();
  hsi_timer_.cancel();
  switch_timer_.cancel();
  hsi_on_ = (RCC_CR_RESET & RCC_CR_HSION) != 0;
  hsi_ready_ = (RCC_CR_RESET & RCC_CR_HSIRDY) != 0 && !faults_.hsi_never_ready;
  hsi_trim_ = field(RCC_CR_RESET, RCC_CR_HSITRIM_Msk, RCC_CR_HSITRIM_Pos);
  pll_on_ = (RCC_CR_RESET & RCC_CR_PLLON) != 0;
  pll_ready_ = (RCC_CR_RESET & RCC_CR_PLLRDY) != 0;
  // The switch status lives in sws_ alone; read() puts it back into CFGR.
  cfgr_ = RCC_CFGR_RESET & ~RCC_CFGR_SWS_Msk;
  sws_ = field(RCC_CFGR_RESET, RCC_CFGR_SWS_Msk, RCC_CFGR_SWS_Pos);
  cir_ = RCC_CIR_RESET;
  apb2rstr_ = RCC_APB2RSTR_RESET;
  apb1rstr_ = RCC_APB1RSTR_RESET;
  ahbrstr_ = RCC_AHBRSTR_RESET;
  ahbenr_ = RCC_AHBENR_RESET; // SRAM and flash interface clocks
  apb2enr_ = RCC_APB2ENR_RESET;
  apb1enr_ = RCC_APB1ENR_RESET;
  bdcr_ = RCC_BDCR_RESET;
  csr_ = RCC_CSR_RESET;
  cfgr2_ = RCC_CFGR2_RESET;
  cfgr3_ = RCC_CFGR3_RESET;
}

// With several bits in the mask, one set bit is enough to count as enabled. AlwaysOn ignores the
// mask.
bool Rcc::clock_enabled(Bus bus, std::uint32_t bit) const {
  switch (bus) {
  case Bus::Ahb:
    return (ahbenr_ & bit) != 0;
  case Bus::Apb1:
    return (apb1enr_ & bit) != 0;
  case Bus::Apb2:
    return (apb2enr_ & bit) != 0;
  case Bus::AlwaysOn:
    break;
  }
  return true;
}

void Rcc::pll_locked_now() {
  ++changes_;
  // The fault is looked at when the timer fires, so it still takes effect if set while the lock is
  // pending.
  if (pll_on_ && !faults_.pll_never_locks) {
    pll_ready_ = true;
  }
}

void Rcc::hsi_ready_now() {
  ++changes_;
  // Stopping the HSI leaves its timer armed, so a late event has to check hsi_on_ before it
  // reports ready.
  if (hsi_on_ && !faults_.hsi_never_ready) {
    hsi_ready_ = true;
  }
}

void Rcc::switch_done() {
  ++changes_;
  const unsigned sw = field(cfgr_, RCC_CFGR_SW_Msk, RCC_CFGR_SW_Pos);
  // The source has to be ready at this moment, otherwise sws_ keeps the old one. Code 1, the HSE,
  // is never ready here.
  const bool ready = sw == 0 ? hsi_ready_ : (sw == 2 ? pll_ready_ : false);
  if (ready) {
    sws_ = sw;
  }
}

std::uint64_t Rcc::pll_hz() const {
  if (!pll_ready_) {
    return 0;
  }
  const std::uint64_t in = (cfgr_ & RCC_CFGR_PLLSRC_Msk)
                               ? kHsiHz / (field(cfgr2_, RCC_CFGR2_PREDIV_Msk,
                                                 RCC_CFGR2_PREDIV_Pos) +
                                           1U) // HSE absent
                               : kHsiHz / 2U;
  // The field holds the factor minus 2, capped at 16: code 14 gives 16, so 8 MHz / 2 * 16 = 64
  // MHz, and code 15 gives the same.
  unsigned mul = ((cfgr_ & RCC_CFGR_PLLMUL_Msk) >> RCC_CFGR_PLLMUL_Pos) + 2U;
  if (mul > 16U) {
    mul = 16U;
  }
  return (cfgr_ & RCC_CFGR_PLLSRC_Msk) ? 0 : in * mul;
}

std::uint64_t Rcc::sysclk_hz() const {
  // switch_done() stores only 0 or 2, so whatever is not the PLL runs from the HSI.
  return sws_ == 2 ? pll_hz() : kHsiHz;
}

std::uint64_t Rcc::hclk_hz() const {
  return sysclk_hz() >>
         kAhbShift[(cfgr_ & RCC_CFGR_HPRE_Msk) >> RCC_CFGR_HPRE_Pos];
}

// Both APB clocks divide HCLK, not SYSCLK: 64 MHz with HPRE code 8 and PPRE1 code 4 gives 32 MHz,
// then 16 MHz.
std::uint64_t Rcc::pclk1_hz() const {
  return hclk_hz() >>
         kApbShift[(cfgr_ & RCC_CFGR_PPRE1_Msk) >> RCC_CFGR_PPRE1_Pos];
}

std::uint64_t Rcc::pclk2_hz() const {
  return hclk_hz() >>
         kApbShift[(cfgr_ & RCC_CFGR_PPRE2_Msk) >> RCC_CFGR_PPRE2_Pos];
}

std::uint64_t Rcc::adc12_hz() const {
  const unsigned pres =
      (cfgr2_ & RCC_CFGR2_ADC12PRES_Msk) >> RCC_CFGR2_ADC12PRES_Pos;
  if ((pres & 0x10U) == 0) {
    return 0; // asynchronous clock off (the converter may use the AHB clock)
  }
  // Bit 4 of the field is the enable and the low four bits pick the divider: 0x12 divides by 4.
  // Codes above 11 stay at 256.
  static constexpr unsigned kDiv[16] = {1,  2,  4,   6,   8,   10,  12,  16,
                                        32, 64, 128, 256, 256, 256, 256, 256};
  return pll_hz() / kDiv[pres & 0xFU];
}

std::uint64_t Rcc::i2c1_hz() const {
  return (cfgr3_ & RCC_CFGR3_I2C1SW_Msk) ? sysclk_hz() : kHsiHz;
}

std::uint32_t Rcc::read(std::uint32_t offset, unsigned width) {
  std::uint32_t v = 0;
  switch (offset & ~3U) {
  case offsetof(Regs, CR):
    // CR has no stored word. It is put together from the flags, so a write cannot set a ready bit
    // directly.
    v = (hsi_on_ ? RCC_CR_HSION : 0U) | (hsi_ready_ ? RCC_CR_HSIRDY : 0U) |
        (hsi_trim_ << RCC_CR_HSITRIM_Pos) | (kHsiCal << RCC_CR_HSICAL_Pos) |
        (pll_on_ ? RCC_CR_PLLON : 0U) | (pll_ready_ ? RCC_CR_PLLRDY : 0U);
    break;
  case offsetof(Regs, CFGR):
    v = (cfgr_ & ~RCC_CFGR_SWS_Msk) | (sws_ << RCC_CFGR_SWS_Pos);
    break;
  case offsetof(Regs, CIR):
    v = cir_;
    break;
  case offsetof(Regs, APB2RSTR):
    v = apb2rstr_;
    break;
  case offsetof(Regs, APB1RSTR):
    v = apb1rstr_;
    break;
  case offsetof(Regs, AHBENR):
    v = ahbenr_;
    break;
  case offsetof(Regs, APB2ENR):
    v = apb2enr_;
    break;
  case offsetof(Regs, APB1ENR):
    v = apb1enr_;
    break;
  case offsetof(Regs, BDCR):
    v = bdcr_;
    break;
  case offsetof(Regs, CSR):
    v = csr_;
    break;
  case offsetof(Regs, AHBRSTR):
    v = ahbrstr_;
    break;
  case offsetof(Regs, CFGR2):
    v = cfgr2_;
    break;
  case offsetof(Regs, CFGR3):
    v = cfgr3_;
    break;
  default:
    unmodelled(offset, "read");
  }
  return extract_read(v, offset, width);
}

void Rcc::write(std::uint32_t offset, std::uint32_t value, unsigned width) {
  ++changes_;
  // A byte or halfword write is merged into the whole current word, so the bytes it does not cover
  // keep their values.
  const std::uint32_t old = read(offset & ~3U, 4);
  const std::uint32_t v = merge_write(old, offset, value, width);
  switch (offset & ~3U) {
  case offsetof(Regs, CR): {
    const bool hsi = (v & RCC_CR_HSION) != 0;
    // The HSI cannot be stopped while it clocks the system.
    if (!hsi && sws_ != 0) {
      hsi_on_ = false;
      hsi_ready_ = false;
    } else if (hsi && !hsi_on_) {
      hsi_on_ = true;
      // Armed only on the change from off to on; writing CR again during the start does not
      // prolong it.
      hsi_timer_.arm_in(kHsiStartup);
    }
    hsi_trim_ = field(v, RCC_CR_HSITRIM_Msk, RCC_CR_HSITRIM_Pos);
    const bool pll = (v & RCC_CR_PLLON) != 0;
    if (pll && !pll_on_) {
      pll_on_ = true;
      pll_timer_.arm_in(kPllLock);
    } else if (!pll && pll_on_) {
      if (sws_ != 2) { // the PLL cannot be stopped while it is SYSCLK
        pll_on_ = false;
        pll_ready_ = false;
        pll_timer_.cancel();
      }
    }
    return;
  }
  case offsetof(Regs, CFGR): {
    // PLL source and multiplier can only change while the PLL is off.
    std::uint32_t keep = 0;
    if (pll_on_) {
      keep = RCC_CFGR_PLLSRC_Msk | RCC_CFGR_PLLMUL_Msk | RCC_CFGR_PLLXTPRE_Msk;
    }
    // Bits in keep come from the old value and the rest from the write. SW is among the rest, so a
    // switch to the running PLL goes through.
    cfgr_ = ((v & ~RCC_CFGR_SWS_Msk) & ~keep) | (cfgr_ & keep);
    switch_timer_.arm_in(machine_.core_cycles(kSwitchCycles));
    return;
  }
  case offsetof(Regs, CIR):
    // Only the interrupt enables are held; the other bits of the write are discarded.
    cir_ = v & (RCC_CIR_LSIRDYIE | RCC_CIR_LSERDYIE | RCC_CIR_HSIRDYIE |
                RCC_CIR_HSERDYIE | RCC_CIR_PLLRDYIE);
    return;
  case offsetof(Regs, APB2RSTR):
    apb2rstr_ = v;
    return;
  case offsetof(Regs, APB1RSTR):
    apb1rstr_ = v;
    return;
  case offsetof(Regs, AHBENR):
    ahbenr_ = v;
    return;
  case offsetof(Regs, APB2ENR):
    apb2enr_ = v;
    return;
  case offsetof(Regs, APB1ENR):
    apb1enr_ = v;
    return;
  case offsetof(Regs, BDCR):
    bdcr_ = v;
    return;
  case offsetof(Regs, CSR):
    csr_ = v;
    return;
  case offsetof(Regs, AHBRSTR):
    ahbrstr_ = v;
    return;
  case offsetof(Regs, CFGR2):
    // With the fault set the write is dropped, and reading back shows the old selection.
    if (!faults_.clock_selection_ignored) {
      cfgr2_ = v;
    }
    return;
  case offsetof(Regs, CFGR3):
    if (!faults_.clock_selection_ignored) {
      cfgr3_ = v;
    }
    return;
  default:
    unmodelled(offset, "write");
  }
}

void Rcc::archive_state(StateArchive &a) {
  // A state field added to the class has to be listed here too, or it is not archived.
  a(faults_, hsi_on_, hsi_ready_, hsi_trim_, pll_on_, pll_ready_, cfgr_, sws_,
    cir_, apb2rstr_, apb1rstr_, ahbrstr_, ahbenr_, apb2enr_, apb1enr_, bdcr_,
    csr_, cfgr2_, cfgr3_, changes_);
}

} // namespace sim
