// The core's system control space: SysTick, NVIC and SCB registers.
#pragma once

#include "debug_unit.h"
#include "machine.h"
#include "peripheral.h"
#include "scheduler.h"

namespace sim {

// Register front of the core's own peripherals. It keeps the SysTick and plain SCB values itself
// and reaches interrupt state through the machine.
class SystemControl : public Peripheral {
public:
  explicit SystemControl(Machine &m);
  void reset() override;
  void archive_state(StateArchive &a) override;
  std::uint32_t read(std::uint32_t offset, unsigned width) override;
  std::uint32_t peek(std::uint32_t offset, unsigned width) override;
  void write(std::uint32_t offset, std::uint32_t value,
             unsigned width) override;
  bool counts_time(std::uint32_t offset) const override;
  bool has_counting_registers() const override {
    return true;
  }

  std::uint32_t systick_reload() const {
    return load_;
  }
  bool systick_running() const {
    return (ctrl_ & 1U) != 0;
  }
  // Times the running counter has reached 0 since the last reset, whether or not the tick
  // interrupt was enabled.
  std::uint64_t systick_wraps() const {
    return wraps_;
  }
  std::uint32_t cpacr() const {
    return cpacr_;
  }
  std::uint32_t vtor() const {
    return vtor_;
  }
  // DHCSR to DEMCR belong to the debug unit, which keeps them over a
  // system reset.
  void attach_debug_unit(DebugUnit *unit) {
    debug_ = unit;
  }
  const DebugUnit *debug_unit() const {
    return debug_;
  }

private:
  std::uint32_t systick_value() const;
  void restart_systick();
  void systick_wrap();
  Time systick_period() const;

  // False for every offset until a debug unit is attached, so debug_ may be used once this returns
  // true.
  bool debug_register(std::uint32_t offset) const {
    return debug_ != nullptr && offset >= DebugUnit::kControlOffset &&
           offset < DebugUnit::kControlOffset + DebugUnit::kControlSize;
  }

  Machine &machine_;
  DebugUnit *debug_ = nullptr;
  Timer wrap_;
  // Holds CTRL's three low bits only; COUNTFLAG is kept apart in countflag_ because reading clears
  // it.
  std::uint32_t ctrl_ = 0;
  // At most 24 bits, as writes are masked.
  std::uint32_t load_ = 0;
  bool countflag_ = false;
  Time epoch_ = 0; // time at which VAL was last loaded
  // Count at epoch_; while the counter is stopped, it is what VAL reads.
  std::uint32_t epoch_value_ = 0;
  std::uint64_t wraps_ = 0;
  std::uint32_t aircr_ = 0;
  std::uint32_t scr_ = 0;
  std::uint32_t ccr_ = 0;
  std::uint32_t cpacr_ = 0;
  std::uint32_t vtor_ = 0;
};

} // namespace sim
