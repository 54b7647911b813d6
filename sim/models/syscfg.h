// The system configuration controller: which port each EXTI line listens
// to; its other registers (memory remap, comparators, op-amp) only hold
// what is written.
#pragma once

#include <array>

#include "core/peripheral.h"

namespace sim {

class Syscfg : public Peripheral {
public:
  void reset() override;
  void archive_state(StateArchive &a) override;
  std::uint32_t read(std::uint32_t offset, unsigned width) override;
  void write(std::uint32_t offset, std::uint32_t value,
             unsigned width) override;
  // Port index (0 = A) routed to EXTI line `line` (0 to 15).
  unsigned exti_port(int line) const;

private:
  // The register at `offset`, or nullptr if the block has none there.
  std::uint32_t *reg(std::uint32_t offset);

  std::uint32_t cfgr1_ = 0, rcr_ = 0, cfgr2_ = 0, cfgr3_ = 0;
  std::array<std::uint32_t, 4> exticr_{};
  std::uint32_t comp2_csr_ = 0, comp4_csr_ = 0, comp6_csr_ = 0;
  std::uint32_t opamp2_csr_ = 0;
};

} // namespace sim
