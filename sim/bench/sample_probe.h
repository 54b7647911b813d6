// The sample handler as the bench sees it through its probe pin PC6: how
// long each sample took, and whether the regulation trace line of that
// sample went out on the link or was refused because the link was busy.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>

#include "bench_device.h"
#include "chip/chip.h"

namespace sim {

class SampleProbe : public BenchDevice {
public:
  explicit SampleProbe(Chip &chip);
  SampleProbe(const SampleProbe &) = delete;
  SampleProbe &operator=(const SampleProbe &) = delete;

  // No pulse under way.
  void reset() override;
  void summarize(nlohmann::json &j) const override;
  void archive_state(StateArchive &a) override;

  // Low pulses of PC6 inside the DMA handler, and their lengths.
  std::uint64_t pulses() const {
    return pulses_;
  }
  Time low_total() const {
    return low_total_;
  }
  Time low_max() const {
    return low_max_;
  }
  // Transmissions the handler made while the probe was low.
  std::uint64_t trace_lines_sent() const {
    return sent_;
  }
  std::uint64_t trace_lines_refused() const {
    return refused_;
  }

private:
  void clear_counts() override;
  void probe_changed(bool level);

  Chip &chip_;
  bool low_ = false;
  Time low_since_ = 0;
  std::uint64_t refused_at_low_ = 0;
  std::uint64_t frames_at_low_ = 0;
  std::uint64_t pulses_ = 0;
  Time low_total_ = 0;
  Time low_max_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t refused_ = 0;
};

} // namespace sim
