// A row of the chip's block table: where a model sits on the bus, which
// clock-enable bit gates it and which interrupt lines it drives.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "core/peripheral.h"
#include "models/rcc.h"

namespace sim {

class Chip;

// The enable bit of a block's interface clock in the RCC.
struct ClockGate {
  Rcc::Bus bus = Rcc::Bus::AlwaysOn;
  std::uint32_t bit = 0;
};

// Up to BlockPlace::kMaxIrqs device interrupts (IRQn), in the model's order.
class IrqLines {
public:
  constexpr IrqLines() = default;
  constexpr IrqLines(std::initializer_list<int> lines) {
    std::size_t i = 0;
    for (int line : lines) {
      lines_[i++] = line;
    }
  }
  constexpr const std::array<int, BlockPlace::kMaxIrqs> &lines() const {
    return lines_;
  }

private:
  std::array<int, BlockPlace::kMaxIrqs> lines_ = {
      BlockPlace::kNoIrq, BlockPlace::kNoIrq, BlockPlace::kNoIrq,
      BlockPlace::kNoIrq, BlockPlace::kNoIrq, BlockPlace::kNoIrq,
      BlockPlace::kNoIrq};
};

struct BlockRow {
  const char *name;
  std::uint32_t base;
  std::uint32_t size;
  Peripheral &(*model)(Chip &);
  ClockGate clock;
  IrqLines irqs;

  BlockPlace place() const {
    return {name, base, size, irqs.lines()};
  }
};

} // namespace sim
