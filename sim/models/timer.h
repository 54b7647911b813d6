// General-purpose timers TIM2 and TIM17: counter, prescaler, auto-reload,
// update event and flag, compare channel 1 with its preload, the main
// output and break/dead-time register (TIM17).
//
// No event is scheduled per counter period: the counter is computed from
// virtual time on demand. An event is armed at the next update only while
// something depends on it (the update interrupt enabled, or a compare value
// waiting in its preload). Output edges are scheduled only while edge
// tracing is on; otherwise the pin shows the level of the last change.
//
// Interrupt line, in the block table: the update interrupt (none listed:
// none raised).
#pragma once

#include <functional>
#include <vector>

#include "core/machine.h"
#include "core/peripheral.h"
#include "core/scheduler.h"

namespace sim {

class Rcc;
class GpioPort;

class GpTimer : public Peripheral {
public:
  struct Config {
    int apb;       // 1 or 2: the bus that clocks the timer
    bool width32;  // 32-bit counter and auto-reload
    bool advanced; // repetition counter, break, main output (TIM17)
    std::uint32_t arr_reset;
    GpioPort *output_port; // pin driven by channel 1, nullptr for none
    int output_pin;
    unsigned output_af;
  };
  GpTimer(Machine &m, Rcc &rcc, const Config &config);
  void reset() override;
  void archive_state(StateArchive &a) override;
  std::uint32_t read(std::uint32_t offset, unsigned width) override;
  void write(std::uint32_t offset, std::uint32_t value,
             unsigned width) override;

  // What the bench and the tests see.
  bool running() const {
    return (cr1_ & 1U) != 0;
  }
  std::uint32_t counter();
  std::uint32_t ccr1() const {
    return ccr1_;
  }
  bool update_flag();
  std::uint64_t update_events();
  // Channel 1 drives its pin: channel enabled and (TIM17) main output on.
  bool output_enabled() const;
  // Average duty of the output over whole periods, 0 to 1; 0 when off.
  double duty();
  // The level channel 1 puts on its pin now.
  bool output_level();
  // Called whenever the duty or the output state may have changed.
  void on_output_change(std::function<void()> listener) {
    listeners_.push_back(std::move(listener));
  }
  // Drive every PWM edge on the pin (waveform traces and pin tests).
  void set_trace_edges(bool on);
  // With edges traced, a waveform trace may take them instead, a batch of
  // periods ahead at a time, and the pin changes only where the output's
  // state does: each batch, the level at `after` first, replaces what was
  // told for after `after`.
  struct Edge {
    Time time;
    bool level;
  };
  using EdgeListener =
      std::function<void(Time after, const Edge *edges, std::size_t n)>;
  void on_output_edges(EdgeListener listener) {
    edge_listener_ = std::move(listener);
    schedule_edge();
  }

  struct Faults {
    // The counter clock never runs: no count, no update event.
    bool clock_stopped = false;
    // A register that does not hold what is written (read-back checks).
    StuckBits stuck;
  };
  Faults &faults() {
    return faults_;
  }

private:
  std::uint64_t timer_hz() const;
  std::uint64_t counter_mask() const {
    return config_.width32 ? 0xFFFFFFFFULL : 0xFFFFULL;
  }
  std::uint64_t period() const {
    return static_cast<std::uint64_t>(arr_) + 1U;
  }
  // Counts since the epoch, and the time at which count `n` begins.
  std::uint64_t counts_since_epoch() const;
  Time time_of_count(std::uint64_t n) const;
  // Processes the update events that have happened by now.
  void sync();
  // Restarts the epoch at the current count boundary.
  void rebase();
  void update_event();
  Time next_update_time() const;
  void schedule();
  void on_update_timer();
  void refresh_irq();
  void output_changed();
  void drive_pin();
  void schedule_edge();
  void tell_edges();
  bool reference_level(std::uint64_t count_in_period) const;
  // OC1M of CCMR1: 4 forced inactive, 5 forced active, 6 and 7 PWM.
  unsigned output_mode() const;

  Machine &machine_;
  Rcc &rcc_;
  Config config_;
  Timer update_timer_;
  Timer edge_timer_;
  Faults faults_;
  StuckRegister stuck_;
  std::vector<std::function<void()>> listeners_;
  bool trace_edges_ = false;
  EdgeListener edge_listener_;

  std::uint32_t cr1_ = 0, cr2_ = 0, smcr_ = 0, dier_ = 0, sr_ = 0;
  std::uint32_t ccmr1_ = 0, ccmr2_ = 0, ccer_ = 0;
  std::uint32_t psc_ = 0, psc_active_ = 0, arr_ = 0, arr_preload_ = 0;
  std::uint32_t rcr_ = 0;
  std::uint32_t ccr1_ = 0, ccr1_active_ = 0, ccr2_ = 0, ccr3_ = 0, ccr4_ = 0;
  std::uint32_t bdtr_ = 0, dcr_ = 0;
  // While running: at time epoch_ the counter held epoch_count_, at a count
  // boundary, with the prescaler psc_active_; overflows_ update events since
  // the epoch have been processed. While stopped: the counter is
  // stopped_count_.
  Time epoch_ = 0;
  std::uint64_t epoch_count_ = 0;
  std::uint64_t overflows_ = 0;
  std::uint64_t stopped_count_ = 0;
  std::uint64_t update_events_ = 0;
};

} // namespace sim
