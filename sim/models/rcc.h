// Reset and clock control: oscillators, PLL, clock switch, bus dividers and
// the peripheral clock enables.
#pragma once

#include "core/machine.h"
#include "core/peripheral.h"
#include "core/scheduler.h"

namespace sim {

class Rcc : public Peripheral {
public:
  explicit Rcc(Machine &m);
  void reset() override;
  void archive_state(StateArchive &a) override;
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

  // The enable register a block's interface clock is gated by.
  enum class Bus { AlwaysOn, Ahb, Apb1, Apb2 };
  bool clock_enabled(Bus bus, std::uint32_t bit) const;
  bool ahb_enabled(std::uint32_t bit) const {
    return clock_enabled(Bus::Ahb, bit);
  }
  bool apb1_enabled(std::uint32_t bit) const {
    return clock_enabled(Bus::Apb1, bit);
  }
  bool apb2_enabled(std::uint32_t bit) const {
    return clock_enabled(Bus::Apb2, bit);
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

  // Counts every change of the clock tree and of the enables (writes,
  // oscillator and switch events, reset): what was derived from them stays
  // valid while it stands still.
  const std::uint64_t &changes() const {
    return changes_;
  }

  static constexpr std::uint64_t kHsiHz = 8000000;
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
  std::uint64_t changes_ = 0; // never goes back, reset included
};

} // namespace sim
