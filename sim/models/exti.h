// The external interrupt controller: edge detection on the sixteen GPIO
// lines (the port of each chosen in SYSCFG), masks, software triggers and
// pending bits; the other lines' registers only hold what is written.
//
// Interrupt lines, in the order of the block table: EXTI0 to EXTI4, then
// EXTI9_5 and EXTI15_10.
#pragma once

#include <array>

#include "core/peripheral.h"

namespace sim {

class Syscfg;

class Exti : public Peripheral {
public:
  explicit Exti(Syscfg &syscfg) : syscfg_(syscfg) {}
  void reset() override;
  void archive_state(StateArchive &a) override;
  std::uint32_t read(std::uint32_t offset, unsigned width) override;
  void write(std::uint32_t offset, std::uint32_t value,
             unsigned width) override;

  // A pin of port `port` (0 = A) changed level.
  void pin_edge(int port, int pin, bool rising);
  std::uint32_t pending() const {
    return pr_;
  }
  std::uint64_t edges_latched(int line) const {
    return latched_[static_cast<std::size_t>(line)];
  }

private:
  void update_lines();

  Syscfg &syscfg_;
  std::uint32_t imr_ = 0, emr_ = 0, rtsr_ = 0, ftsr_ = 0, swier_ = 0, pr_ = 0;
  std::uint32_t imr2_ = 0, emr2_ = 0, rtsr2_ = 0, ftsr2_ = 0, pr2_ = 0;
  std::array<std::uint64_t, 16> latched_{};
};

} // namespace sim
