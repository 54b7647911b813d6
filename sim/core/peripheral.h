// A register-level model of one peripheral block on the bus.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace sim {

class Machine;
class StateArchive;

// Where the block table places a model: its name and base (for messages)
// and the device interrupt lines (IRQn) it drives, in the model's order.
struct BlockPlace {
  static constexpr std::size_t kMaxIrqs = 7;
  static constexpr int kNoIrq = -1;
  const char *name = "";
  std::uint32_t base = 0;
  std::uint32_t size = 0;
  std::array<int, kMaxIrqs> irqs = {kNoIrq, kNoIrq, kNoIrq, kNoIrq,
                                    kNoIrq, kNoIrq, kNoIrq};
};

class Peripheral {
public:
  virtual ~Peripheral() = default;
  // Power-on state. Timers are cancelled by the scheduler's reset.
  virtual void reset() = 0;
  // Saves or restores every field that a run changes (registers, internal
  // state, counters, faults switched on), caches included; its timers are
  // the scheduler's to save. A model without it cannot join a snapshot:
  // taking one throws std::logic_error (peripheral.cpp).
  virtual void archive_state(StateArchive &a);
  // A system reset (SYSRESETREQ): the same for every model but the debug
  // unit, which only a power-on resets.
  virtual void system_reset() {
    reset();
  }
  // `offset` from the block's base; `width` 1, 2 or 4 bytes. Unknown
  // offsets end the run through unmodelled().
  virtual std::uint32_t read(std::uint32_t offset, unsigned width) = 0;
  virtual void write(std::uint32_t offset, std::uint32_t value,
                     unsigned width) = 0;
  // A register of the clock's own counting (SysTick's current value and
  // its count flag): a wait that reads it between two looks at a flag still
  // polls that flag, as the count can only end the wait at a scheduled
  // event (the counter reaching 0).
  virtual bool counts_time(std::uint32_t offset) const {
    (void)offset;
    return false;
  }
  // Whether counts_time() may be true anywhere in the block: the bus asks
  // it once, not at every read.
  virtual bool has_counting_registers() const {
    return false;
  }
  // The value a read would return, without its side effects (a flag that a
  // read clears stays set, a FIFO keeps its data): what a debugger sees.
  // Models whose reads change their state override it.
  virtual std::uint32_t peek(std::uint32_t offset, unsigned width) {
    return read(offset, width);
  }

  // Called by Machine::attach with the model's row of the block table.
  void place(Machine &machine, const BlockPlace &where) {
    machine_on_bus_ = &machine;
    place_ = where;
  }
  const BlockPlace &placement() const {
    return place_;
  }

protected:
  // An access at an offset the model does not implement: a bus error that
  // ends the run.
  [[noreturn]] void unmodelled(std::uint32_t offset, const char *what) const;
  // Drives the model's interrupt line `index` (its order in the table row).
  void set_irq(std::size_t index, bool high) const;

private:
  Machine *machine_on_bus_ = nullptr;
  BlockPlace place_;
};

// Merges a narrow write into a 32-bit register value, as the bus lanes do.
inline std::uint32_t merge_write(std::uint32_t old, std::uint32_t offset,
                                 std::uint32_t value, unsigned width) {
  if (width >= 4) {
    return value;
  }
  const unsigned shift = (offset & 3U) * 8U;
  const std::uint32_t mask = ((width == 1 ? 0xFFU : 0xFFFFU)) << shift;
  return (old & ~mask) | ((value << shift) & mask);
}

// A stuck-at fault on some bits of one register: the register's first
// `writes_held` writes read back as written; after any later write those
// bits read `value`. Models apply it where the register is read.
struct StuckBits {
  std::uint32_t offset = 0; // of the register's first byte
  std::uint32_t mask = 0;   // 0: no fault
  std::uint32_t value = 0;
  unsigned writes_held = 0;

  bool on(std::uint32_t reg_offset, unsigned writes_seen) const {
    return mask != 0 && reg_offset == offset && writes_seen > writes_held;
  }
};

// Applies a StuckBits fault on behalf of a model.
class StuckRegister {
public:
  void reset() {
    writes_ = 0;
  }
  std::uint32_t read(const StuckBits &f, std::uint32_t offset,
                     std::uint32_t v) const {
    const std::uint32_t reg = offset & ~3U;
    return f.on(reg, writes_) ? (v & ~f.mask) | (f.value & f.mask) : v;
  }
  void wrote(const StuckBits &f, std::uint32_t offset) {
    if (f.mask != 0 && (offset & ~3U) == f.offset) {
      writes_ = writes_ + 1;
    }
  }

private:
  unsigned writes_ = 0;
};

inline std::uint32_t extract_read(std::uint32_t value, std::uint32_t offset,
                                  unsigned width) {
  if (width >= 4) {
    return value;
  }
  const unsigned shift = (offset & 3U) * 8U;
  return (value >> shift) & (width == 1 ? 0xFFU : 0xFFFFU);
}

} // namespace sim
