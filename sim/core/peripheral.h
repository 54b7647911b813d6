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

inline std::uint32_t extract_read(std::uint32_t value, std::uint32_t offset,
                                  unsigned width) {
  if (width >= 4) {
    return value;
  }
  const unsigned shift = (offset & 3U) * 8U;
  return (value >> shift) & (width == 1 ? 0xFFU : 0xFFFFU);
}

} // namespace sim
