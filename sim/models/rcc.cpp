#include "rcc.h"

#include "stm32f334x8_regs.h"

namespace sim {
namespace {
constexpr std::uint64_t kHsiHz = 8000000;
constexpr std::uint8_t kAhbShift[16] = {0, 0, 0, 0, 0, 0, 0, 0,
                                        1, 2, 3, 4, 6, 7, 8, 9};
constexpr std::uint8_t kApbShift[8] = {0, 0, 0, 0, 1, 2, 3, 4};
} // namespace

Rcc::Rcc(Machine &m)
    : machine_(m), pll_timer_(m.scheduler(), [this] { pll_locked_now(); }),
      hsi_timer_(m.scheduler(), [this] { hsi_ready_now(); }),
      switch_timer_(m.scheduler(), [this] { switch_done(); }) {}

void Rcc::reset() {
  pll_timer_.cancel();
  hsi_timer_.cancel();
  switch_timer_.cancel();
  hsi_on_ = true;
  hsi_ready_ = !faults_.hsi_never_ready;
  hsi_trim_ = 16;
  pll_on_ = false;
  pll_ready_ = false;
  cfgr_ = 0;
  sws_ = 0;
  cir_ = 0;
  apb2rstr_ = apb1rstr_ = ahbrstr_ = 0;
  ahbenr_ = 0x14; // SRAM and flash interface clocks
  apb2enr_ = apb1enr_ = 0;
  bdcr_ = 0;
  csr_ = 0x0C000000;
  cfgr2_ = cfgr3_ = 0;
}

void Rcc::pll_locked_now() {
  if (pll_on_ && !faults_.pll_never_locks) {
    pll_ready_ = true;
  }
}

void Rcc::hsi_ready_now() {
  if (hsi_on_ && !faults_.hsi_never_ready) {
    hsi_ready_ = true;
  }
}

void Rcc::switch_done() {
  const unsigned sw = cfgr_ & 3U;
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
                               ? kHsiHz / ((cfgr2_ & 0xFU) + 1U) // HSE absent
                               : kHsiHz / 2U;
  unsigned mul = ((cfgr_ & RCC_CFGR_PLLMUL_Msk) >> RCC_CFGR_PLLMUL_Pos) + 2U;
  if (mul > 16U) {
    mul = 16U;
  }
  return (cfgr_ & RCC_CFGR_PLLSRC_Msk) ? 0 : in * mul;
}

std::uint64_t Rcc::sysclk_hz() const {
  return sws_ == 2 ? pll_hz() : kHsiHz;
}

std::uint64_t Rcc::hclk_hz() const {
  return sysclk_hz() >>
         kAhbShift[(cfgr_ & RCC_CFGR_HPRE_Msk) >> RCC_CFGR_HPRE_Pos];
}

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
  case 0x00:
    v = (hsi_on_ ? 1U : 0U) | (hsi_ready_ ? 2U : 0U) | (hsi_trim_ << 3) |
        (0x40U << 8) | (pll_on_ ? (1U << 24) : 0U) |
        (pll_ready_ ? (1U << 25) : 0U);
    break;
  case 0x04:
    v = (cfgr_ & ~RCC_CFGR_SWS_Msk) | (sws_ << RCC_CFGR_SWS_Pos);
    break;
  case 0x08:
    v = cir_;
    break;
  case 0x0C:
    v = apb2rstr_;
    break;
  case 0x10:
    v = apb1rstr_;
    break;
  case 0x14:
    v = ahbenr_;
    break;
  case 0x18:
    v = apb2enr_;
    break;
  case 0x1C:
    v = apb1enr_;
    break;
  case 0x20:
    v = bdcr_;
    break;
  case 0x24:
    v = csr_;
    break;
  case 0x28:
    v = ahbrstr_;
    break;
  case 0x2C:
    v = cfgr2_;
    break;
  case 0x30:
    v = cfgr3_;
    break;
  default:
    machine_.bus_error(RCC_BASE + offset, "read");
  }
  return extract_read(v, offset, width);
}

void Rcc::write(std::uint32_t offset, std::uint32_t value, unsigned width) {
  const std::uint32_t old = read(offset & ~3U, 4);
  const std::uint32_t v = merge_write(old, offset, value, width);
  switch (offset & ~3U) {
  case 0x00: {
    const bool hsi = (v & 1U) != 0;
    // The HSI cannot be stopped while it clocks the system.
    if (!hsi && sws_ != 0) {
      hsi_on_ = false;
      hsi_ready_ = false;
    } else if (hsi && !hsi_on_) {
      hsi_on_ = true;
      hsi_timer_.arm_in(kHsiStartup);
    }
    hsi_trim_ = (v >> 3) & 0x1FU;
    const bool pll = (v & (1U << 24)) != 0;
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
  case 0x04: {
    // PLL source and multiplier can only change while the PLL is off.
    std::uint32_t keep = 0;
    if (pll_on_) {
      keep = RCC_CFGR_PLLSRC_Msk | RCC_CFGR_PLLMUL_Msk | RCC_CFGR_PLLXTPRE_Msk;
    }
    cfgr_ = ((v & ~RCC_CFGR_SWS_Msk) & ~keep) | (cfgr_ & keep);
    switch_timer_.arm_in(machine_.core_cycles(kSwitchCycles));
    return;
  }
  case 0x08:
    cir_ = v & 0x00001F00U;
    return;
  case 0x0C:
    apb2rstr_ = v;
    return;
  case 0x10:
    apb1rstr_ = v;
    return;
  case 0x14:
    ahbenr_ = v;
    return;
  case 0x18:
    apb2enr_ = v;
    return;
  case 0x1C:
    apb1enr_ = v;
    return;
  case 0x20:
    bdcr_ = v;
    return;
  case 0x24:
    csr_ = v;
    return;
  case 0x28:
    ahbrstr_ = v;
    return;
  case 0x2C:
    if (!faults_.clock_selection_ignored) {
      cfgr2_ = v;
    }
    return;
  case 0x30:
    if (!faults_.clock_selection_ignored) {
      cfgr3_ = v;
    }
    return;
  default:
    machine_.bus_error(RCC_BASE + offset, "write");
  }
}

void FlashInterface::reset() {
  acr_ = 0x30;
}

std::uint32_t FlashInterface::read(std::uint32_t offset, unsigned width) {
  switch (offset & ~3U) {
  case 0x00:
    // PRFTBS follows PRFTBE.
    return extract_read((acr_ & ~0x20U) | ((acr_ & 0x10U) << 1), offset, width);
  case 0x0C:
  case 0x10:
  case 0x14:
  case 0x1C:
  case 0x20:
    return 0;
  default:
    Machine::current().bus_error(FLASH_R_BASE + offset, "read");
  }
}

void FlashInterface::write(std::uint32_t offset, std::uint32_t value,
                           unsigned width) {
  if ((offset & ~3U) != 0) {
    Machine::current().bus_error(FLASH_R_BASE + offset, "write");
  }
  std::uint32_t v = merge_write(acr_, offset, value, width) & 0x1FU;
  if (faults_.latency_writes_ignored) {
    v = (v & ~7U) | (acr_ & 7U);
  }
  acr_ = v;
}

void PlainRegisters::reset() {
  for (auto &r : regs_) {
    r = 0;
  }
}

std::uint32_t PlainRegisters::read(std::uint32_t offset, unsigned width) {
  if (offset >= size_) {
    Machine::current().bus_error(offset, "read");
  }
  return extract_read(regs_[offset / 4], offset, width);
}

void PlainRegisters::write(std::uint32_t offset, std::uint32_t value,
                           unsigned width) {
  if (offset >= size_) {
    Machine::current().bus_error(offset, "write");
  }
  regs_[offset / 4] = merge_write(regs_[offset / 4], offset, value, width);
}

} // namespace sim
