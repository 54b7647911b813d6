// The three push-buttons: a press is a rising edge at the pin, held for a
// while, with optional bounce edges.
#pragma once

#include <array>
#include <deque>

#include "bench_device.h"
#include "button.h"
#include "chip/chip.h"

namespace sim {

class Buttons : public BenchDevice {
public:
  explicit Buttons(Chip &chip);
  // Every button released, nothing pending.
  void reset() override;
  void summarize(nlohmann::json &j) const override;
  void archive_state(StateArchive &a) override;
  // Presses now; a button still held is released first.
  void press(Button b, int bounce = 0);
  std::uint64_t presses(Button b) const {
    return presses_[index(b)];
  }

  static constexpr Time kHold = 30 * kMillisecond;
  static constexpr Time kBounceStep = 150 * kMicrosecond;
  static constexpr Time kReleaseGap = 20 * kMicrosecond;

private:
  void clear_counts() override {
    presses_ = {};
  }
  struct Edge {
    Time when;
    bool level;
  };
  struct Line {
    GpioPort *port;
    int pin;
    std::deque<Edge> edges;
    Timer *timer;
  };
  static int index(Button b) {
    return static_cast<int>(b);
  }
  void next_edge(int i);

  Chip &chip_;
  std::array<Line, 3> lines_;
  std::array<std::unique_ptr<Timer>, 3> timers_;
  std::array<std::uint64_t, 3> presses_{};
};

} // namespace sim
