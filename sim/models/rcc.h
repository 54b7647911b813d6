// Reset and clock control: oscillators, PLL, clock switch, bus dividers and
// the peripheral clock enables; plus the flash interface's latency register.
#pragma once

#include "core/machine.h"
#include "core/peripheral.h"
#include "core/scheduler.h"

namespace sim {

class Rcc : public Peripheral {
public:
  explicit Rcc(Machine &m);
  const char *name() const override {
    return "RCC";
  }
  void reset() override;
  std::uint32_t read(std::uint32_t offset, unsigned width) override;
  void write(std::uint32_t offset, std::uint32_t value,
             unsigned width) override;

  std::uint64_t sysclk_hz() const;
  std::uint64_t hclk_hz() const;
  std::uint64_t pclk1_hz() const;
  std::uint64_t pclk2_hz() const;
  std::uint64_t pll_hz() const;
  bool pll_locked() const {
    return pll_ready_;
  }
  unsigned sysclk_source() const {
    return sws_;
  } // 0 HSI, 1 HSE, 2 PLL
  // Converter clock (asynchronous mode from the PLL), 0 when off.
  std::uint64_t adc12_hz() const;
  // I2C1 kernel clock: HSI or SYSCLK.
  std::uint64_t i2c1_hz() const;

  bool ahb_enabled(std::uint32_t bit) const {
    return (ahbenr_ & bit) != 0;
  }
  bool apb1_enabled(std::uint32_t bit) const {
    return (apb1enr_ & bit) != 0;
  }
  bool apb2_enabled(std::uint32_t bit) const {
    return (apb2enr_ & bit) != 0;
  }
  std::uint32_t cfgr3() const {
    return cfgr3_;
  }
  std::uint32_t cfgr2() const {
    return cfgr2_;
  }

  // Fault injection.
  struct Faults {
    bool pll_never_locks = false;
    bool hsi_never_ready = false;
    // The kernel clock selections (CFGR2, CFGR3) do not stick.
    bool clock_selection_ignored = false;
  };
  Faults &faults() {
    return faults_;
  }

  static constexpr Time kHsiStartup = 2 * kMicrosecond;
  static constexpr Time kPllLock = 100 * kMicrosecond;
  static constexpr unsigned kSwitchCycles = 4;

private:
  void pll_locked_now();
  void hsi_ready_now();
  void switch_done();

  Machine &machine_;
  Timer pll_timer_;
  Timer hsi_timer_;
  Timer switch_timer_;
  Faults faults_;
  bool hsi_on_ = true;
  bool hsi_ready_ = true;
  unsigned hsi_trim_ = 16;
  bool pll_on_ = false;
  bool pll_ready_ = false;
  std::uint32_t cfgr_ = 0; // SW and SWS are kept apart
  unsigned sws_ = 0;
  std::uint32_t cir_ = 0;
  std::uint32_t apb2rstr_ = 0, apb1rstr_ = 0, ahbrstr_ = 0;
  std::uint32_t ahbenr_ = 0, apb2enr_ = 0, apb1enr_ = 0;
  std::uint32_t bdcr_ = 0, csr_ = 0, cfgr2_ = 0, cfgr3_ = 0;
};

class FlashInterface : public Peripheral {
public:
  const char *name() const override {
    return "FLASH";
  }
  void reset() override;
  std::uint32_t read(std::uint32_t offset, unsigned width) override;
  void write(std::uint32_t offset, std::uint32_t value,
             unsigned width) override;
  unsigned latency() const {
    return acr_ & 7U;
  }
  bool prefetch() const {
    return (acr_ & 0x10U) != 0;
  }
  struct Faults {
    bool latency_writes_ignored = false;
  };
  Faults &faults() {
    return faults_;
  }

private:
  Faults faults_;
  std::uint32_t acr_ = 0x30;
};

// Registers that only hold what is written (PWR and the like).
class PlainRegisters : public Peripheral {
public:
  PlainRegisters(const char *name, std::uint32_t size)
      : name_(name), size_(size) {}
  const char *name() const override {
    return name_;
  }
  void reset() override;
  std::uint32_t read(std::uint32_t offset, unsigned width) override;
  void write(std::uint32_t offset, std::uint32_t value,
             unsigned width) override;

private:
  const char *name_;
  std::uint32_t size_;
  std::uint32_t regs_[64] = {};
};

} // namespace sim
