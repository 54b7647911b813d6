// A register-level model of one peripheral block on the bus.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

class Peripheral {
public:
  virtual ~Peripheral() = default;
  virtual const char *name() const = 0;
  // Power-on state. Timers are cancelled by the scheduler's reset.
  virtual void reset() = 0;
  // `offset` from the block's base; `width` 1, 2 or 4 bytes. Unknown
  // offsets call Machine::bus_error.
  virtual std::uint32_t read(std::uint32_t offset, unsigned width) = 0;
  virtual void write(std::uint32_t offset, std::uint32_t value,
                     unsigned width) = 0;
  // The value a read would return, without its side effects (a flag that a
  // read clears stays set, a FIFO keeps its data): what a debugger sees.
  // Models whose reads change their state override it.
  virtual std::uint32_t peek(std::uint32_t offset, unsigned width) {
    return read(offset, width);
  }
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
