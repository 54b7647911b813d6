// The Cortex-M4's debug unit as a probe sees it: the halting and the
// exception-and-monitor control registers of the system control space
// (DHCSR, DEMCR), the DWT with its cycle counter, the FPB, and the ROM table
// that lists them. Only a power-on resets it; a system reset leaves it be.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "machine.h"
#include "peripheral.h"

namespace sim {

class DebugUnit {
public:
  // Bases, from the ARMv7-M architecture's private peripheral bus.
  static constexpr std::uint32_t kDwtBase = 0xE0001000U;
  static constexpr std::uint32_t kFpbBase = 0xE0002000U;
  static constexpr std::uint32_t kRomTableBase = 0xE00FF000U;
  static constexpr std::uint32_t kBlockSize = 0x1000U;
  // DHCSR to DEMCR, in the system control space.
  static constexpr std::uint32_t kControlOffset = 0xDF0U;
  static constexpr std::uint32_t kControlSize = 0x10U;

  static constexpr std::uint32_t kDhcsrDebugEnabled = 1U << 0;   // C_DEBUGEN
  static constexpr std::uint32_t kDhcsrMaskInts = 1U << 3;       // C_MASKINTS
  static constexpr std::uint32_t kDhcsrRegisterReady = 1U << 16; // S_REGRDY
  static constexpr std::uint32_t kDhcsrHalted = 1U << 17;        // S_HALT
  static constexpr std::uint32_t kDemcrResetCatch = 1U << 0;     // VC_CORERESET
  static constexpr std::uint32_t kDemcrTraceEnable = 1U << 24;   // TRCENA
  static constexpr std::uint32_t kDwtCycleCountEnable = 1U << 0; // CYCCNTENA

  explicit DebugUnit(Machine &machine);
  DebugUnit(const DebugUnit &) = delete;
  DebugUnit &operator=(const DebugUnit &) = delete;

  // The core's cycles since power-up. By default the bench's time at the
  // core clock; the emulated core gives its own count.
  void set_cycle_source(std::function<std::uint64_t()> source);
  // A debugger holds the core (C_DEBUGEN).
  void set_debugger_attached(bool on) {
    attached_ = on;
  }
  bool debugger_attached() const {
    return attached_;
  }
  // DEMCR.VC_CORERESET: a reset halts the core at its reset vector.
  bool catches_reset() const {
    return (demcr_ & kDemcrResetCatch) != 0;
  }
  std::uint32_t cycle_count() const;

  // DHCSR to DEMCR, by their offset from DHCSR. `debugger`: the read of a
  // debugger, made while the core is halted.
  std::uint32_t read_control(std::uint32_t offset, bool debugger) const;
  void write_control(std::uint32_t offset, std::uint32_t value);

  // The three blocks on the bus.
  class Dwt : public Peripheral {
  public:
    explicit Dwt(DebugUnit &unit) : unit_(unit) {}
    void reset() override;
    // The unit's control and count registers (not whether a debugger is
    // attached: that is the session's, not the run's).
    void archive_state(StateArchive &a) override;
    void system_reset() override {}
    std::uint32_t read(std::uint32_t offset, unsigned width) override;
    void write(std::uint32_t offset, std::uint32_t value,
               unsigned width) override;

  private:
    DebugUnit &unit_;
  };
  class Fpb : public Peripheral {
  public:
    void reset() override;
    void archive_state(StateArchive &a) override;
    void system_reset() override {}
    std::uint32_t read(std::uint32_t offset, unsigned width) override;
    void write(std::uint32_t offset, std::uint32_t value,
               unsigned width) override;

  private:
    std::uint32_t ctrl_ = 0, remap_ = 0;
    std::array<std::uint32_t, 8> comp_{};
  };
  class RomTable : public Peripheral {
  public:
    void reset() override {}
    void archive_state(StateArchive &) override {}
    void system_reset() override {}
    std::uint32_t read(std::uint32_t offset, unsigned width) override;
    void write(std::uint32_t offset, std::uint32_t value,
               unsigned width) override;
  };

  Dwt dwt{*this};
  Fpb fpb;
  RomTable rom_table;

private:
  friend class Dwt;
  bool counting() const {
    return (demcr_ & kDemcrTraceEnable) != 0 &&
           (dwt_ctrl_ & kDwtCycleCountEnable) != 0;
  }
  // Holds the count where it is, before what decides counting changes.
  void settle_count();
  void power_up();
  std::uint64_t cycles_now() const;

  Machine &machine_;
  std::function<std::uint64_t()> cycles_;
  bool attached_ = false;
  std::uint32_t dhcsr_ = 0; // the debugger's control bits
  std::uint32_t demcr_ = 0;
  std::uint32_t dcrdr_ = 0;
  std::uint32_t dwt_ctrl_ = 0;
  std::uint32_t cyccnt_ = 0; // the count when `since_` was taken
  std::uint64_t since_ = 0;  // cycles_now() then
  std::array<std::uint32_t, 5> dwt_counters_{}; // CPI, EXC, SLEEP, LSU, FOLD
  std::array<std::uint32_t, 4> comp_{}, mask_{}, function_{};
};

} // namespace sim
