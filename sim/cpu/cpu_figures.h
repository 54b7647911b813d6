// The emulated core's figures of a run: per exception, how often it was
// entered and how many cycles a visit took (entry and return included,
// nested exceptions excluded); the worst sampling tick; the deepest stack.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/machine.h"

namespace sim {

class StateArchive;

class CycleHistogram {
public:
  void add(std::uint64_t cycles);
  std::uint64_t count() const {
    return count_;
  }
  std::uint64_t min() const {
    return count_ ? min_ : 0;
  }
  std::uint64_t max() const {
    return max_;
  }
  // The lower median (exact below kExact cycles, else the bound).
  std::uint64_t median() const;

  static constexpr std::uint64_t kExact = 1U << 15;
  // The bins that hold a count only: most of them are empty.
  void archive_state(StateArchive &a);

private:
  std::vector<std::uint64_t> bins_;
  std::uint64_t count_ = 0;
  std::uint64_t min_ = ~std::uint64_t{0};
  std::uint64_t max_ = 0;
};

class CpuFigures {
public:
  void reset();
  void archive_state(StateArchive &a);
  // A visit of `exception` that cost `cycles` for `instructions`.
  void exception_done(int exception, std::uint64_t cycles,
                      std::uint64_t instructions);
  void stack_used(std::uint32_t bytes) {
    if (bytes > stack_peak_) {
      stack_peak_ = bytes;
    }
  }
  std::uint32_t stack_peak() const {
    return stack_peak_;
  }
  std::uint64_t worst_tick() const;
  const CycleHistogram *exception(int number) const;

  nlohmann::json json(std::uint64_t instructions, std::uint64_t cycles,
                      std::uint32_t stack_bytes) const;

  // The sampling tick and the handler of the conversion it starts.
  static constexpr int kTickException = exception_of(TIM2_IRQn);
  static constexpr int kConversionException = exception_of(DMA1_Channel1_IRQn);

private:
  std::map<int, CycleHistogram> per_exception_;
  std::map<int, CycleHistogram> per_exception_instructions_;
  std::uint32_t stack_peak_ = 0;
  std::uint64_t tick_open_ = 0; // last tick, its conversion not yet served
  std::uint64_t worst_tick_ = 0;
};

} // namespace sim
