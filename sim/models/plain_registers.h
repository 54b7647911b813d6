// A block whose registers only hold what is written (PWR): `size` bytes of
// read-write words from offset 0, reset to 0.
#pragma once

#include <array>

#include "core/peripheral.h"

namespace sim {

class PlainRegisters : public Peripheral {
public:
  explicit PlainRegisters(std::uint32_t size) : size_(size) {}
  void reset() override;
  void archive_state(StateArchive &a) override;
  std::uint32_t read(std::uint32_t offset, unsigned width) override;
  void write(std::uint32_t offset, std::uint32_t value,
             unsigned width) override;

private:
  std::uint32_t size_;
  std::array<std::uint32_t, 64> regs_{};
};

} // namespace sim
