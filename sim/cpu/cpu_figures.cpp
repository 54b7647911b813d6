/*
 * Collects the cycles of finished exception visits in histograms, keeps the worst sampling tick,
 * and hands the result on as JSON or to an archive. exception_done feeds two maps of histograms,
 * one in cycles and one in instructions, and joins a tick with the conversion served after it.
 * json looks up in the second map what it finds in the first, so both must hold the same keys;
 * exception_done, reset and archive_state keep it that way.
 */
#include "cpu_figures.h"

#include "core/state_archive.h"

#include <algorithm>

#include "core/exception_names.h"

namespace sim {

void CycleHistogram::add(std::uint64_t cycles) {
  // One bin per cycle count; the last one, kExact, takes everything from 32768 up.
  const std::uint64_t bin = std::min(cycles, kExact);
  if (bins_.size() <= bin) {
    bins_.resize(bin + 1, 0);
  }
  ++bins_[bin];
  ++count_;
  min_ = std::min(min_, cycles);
  max_ = std::max(max_, cycles);
}

std::uint64_t CycleHistogram::median() const {
  if (count_ == 0) {
    return 0;
  }
  // The rank counts from 0: with 4 samples it is 1, the second smallest. A sample in the shared
  // last bin comes back as 32768.
  const std::uint64_t rank = (count_ - 1) / 2;
  std::uint64_t seen = 0;
  for (std::size_t c = 0; c < bins_.size(); ++c) {
    seen += bins_[c];
    if (seen > rank) {
      return c;
    }
  }
  return max_;
}

void CpuFigures::reset() {
  per_exception_.clear();
  per_exception_instructions_.clear();
  stack_peak_ = 0;
  tick_open_ = 0;
  worst_tick_ = 0;
}

void CpuFigures::exception_done(int exception, std::uint64_t cycles,
                                std::uint64_t instructions) {
  per_exception_[exception].add(cycles);
  per_exception_instructions_[exception].add(instructions);
  if (exception == kTickException) {
    // A tick that started no conversion stands alone.
    worst_tick_ = std::max(worst_tick_, tick_open_);
    tick_open_ = cycles;
  } else if (exception == kConversionException && tick_open_ != 0) {
    // A tick of 300 cycles and a conversion of 500 make 800. Clearing tick_open_ keeps a second
    // conversion before the next tick from being added too.
    worst_tick_ = std::max(worst_tick_, tick_open_ + cycles);
    tick_open_ = 0;
  }
}

std::uint64_t CpuFigures::worst_tick() const {
  // The latest tick may have no conversion yet; until then it counts with its own cycles.
  return std::max(worst_tick_, tick_open_);
}

const CycleHistogram *CpuFigures::exception(int number) const {
  const auto it = per_exception_.find(number);
  return it == per_exception_.end() ? nullptr : &it->second;
}

nlohmann::json CpuFigures::json(std::uint64_t instructions,
                                std::uint64_t cycles,
                                std::uint32_t stack_bytes) const {
  nlohmann::json j;
  j["instructions"] = instructions;
  j["cycles"] = cycles;
  j["worst_tick_cycles"] = worst_tick();
  j["stack_peak_bytes"] = stack_peak_;
  j["stack_bytes"] = stack_bytes;
  // One entry per exception taken, by its name, beside the totals.
  for (const auto &[number, h] : per_exception_) {
    const CycleHistogram &n = per_exception_instructions_.at(number);
    j[exception_name(number)] = {{"entries", h.count()},
                                 {"cycles_min", h.min()},
                                 {"cycles_median", h.median()},
                                 {"cycles_max", h.max()},
                                 {"instructions_max", n.max()}};
  }
  return j;
}

void CycleHistogram::archive_state(StateArchive &a) {
  struct Bin {
    std::uint64_t at, count;
  };
  std::vector<Bin> used;
  std::uint64_t size = bins_.size();
  if (a.saving()) {
    for (std::size_t c = 0; c < bins_.size(); ++c) {
      if (bins_[c] != 0) {
        used.push_back({c, bins_[c]});
      }
    }
  }
  // The length goes along with the sparse list, so that bins_ has its old size before at() fills
  // it; at() throws on an index beyond that.
  a(size, used, count_, min_, max_);
  if (a.restoring()) {
    bins_.assign(static_cast<std::size_t>(size), 0);
    for (const Bin &b : used) {
      bins_.at(static_cast<std::size_t>(b.at)) = b.count;
    }
  }
}

void CpuFigures::archive_state(StateArchive &a) {
  for (auto *histograms : {&per_exception_, &per_exception_instructions_}) {
    std::vector<int> keys;
    for (const auto &[k, h] : *histograms) {
      keys.push_back(k);
    }
    // The keys go first: they tell the restoring side which histograms follow, and in what order.
    a(keys);
    if (a.restoring()) {
      histograms->clear();
    }
    for (int k : keys) {
      (*histograms)[k].archive_state(a);
    }
  }
  a(stack_peak_, tick_open_, worst_tick_);
}

} // namespace sim
