/*
 * Models a timer by arithmetic on virtual time: the counter is a start count plus the counts
 * elapsed since an anchor time, less the periods already processed. sync() turns elapsed periods
 * into update events, which set the flag and load preloaded values, so readers of the count or the
 * flag go through it. write() changes registers, then re-arms the update timer and refreshes the
 * pin where the change can matter. A second timer follows output edges, one by one on the pin or
 * in batches for a listener.
 */
#include "timer.h"

#include "core/state_archive.h"

#include <algorithm>

#include "gpio.h"
#include "rcc.h"
#include "stm32f334x8_regs.h"

namespace sim {
namespace {

// Interrupt flags with an enable bit at the same position in DIER.
constexpr std::uint32_t kInterruptFlags = 0xDFU;

using Regs = TIM_TypeDef;
constexpr std::uint32_t kCr1Writable = 0xFFFU;   // CR1[11:0]
constexpr std::uint32_t kDierWritable = 0x7FFFU; // DIER[14:0]
constexpr std::uint32_t kDcrWritable = TIM_DCR_DBL_Msk | TIM_DCR_DBA_Msk;
constexpr std::uint32_t kRcrWritable = TIM_RCR_REP_Msk;
constexpr std::uint32_t kPscWritable = TIM_PSC_PSC_Msk;
constexpr std::uint32_t kUifCopy = 1U << 31; // CNT's UIFCPY with UIFREMAP

} // namespace

GpTimer::GpTimer(Machine &m, Rcc &rcc, const Config &config)
    : machine_(m), rcc_(rcc), config_(config),
      update_timer_(m.scheduler(), [this] { on_update_timer(); }),
      edge_timer_(m.scheduler(), [this] {
        sync();
        drive_pin();
        schedule_edge();
      }) {}

// With CR1 cleared the timer is stopped, so the zeroed anchor goes unused until a CR1 write sets
// CEN and takes a new one. Faults, tracing and listeners outlast a reset.
void GpTimer::reset() {
  update_timer_.cancel();
  edge_timer_.cancel();
  cr1_ = cr2_ = smcr_ = dier_ = sr_ = 0;
  ccmr1_ = ccmr2_ = ccer_ = 0;
  psc_ = psc_active_ = 0;
  arr_ = arr_preload_ = config_.arr_reset;
  rcr_ = 0;
  ccr1_ = ccr1_active_ = ccr2_ = ccr3_ = ccr4_ = 0;
  bdtr_ = dcr_ = 0;
  epoch_ = 0;
  epoch_count_ = overflows_ = stopped_count_ = 0;
  update_events_ = 0;
  stuck_.reset();
}

std::uint64_t GpTimer::timer_hz() const {
  const std::uint64_t hclk = rcc_.hclk_hz();
  const std::uint64_t pclk =
      config_.apb == 1 ? rcc_.pclk1_hz() : rcc_.pclk2_hz();
  // A divided bus clocks its timers at twice its own rate.
  return pclk == hclk ? pclk : 2 * pclk;
}

// Rounded down: at 72 MHz with a prescaler of 71, 2500 ns is 2.5 counts and gives 2. The product
// needs 128 bits, since nanoseconds times 72 MHz pass 64 bits after about 256 s.
std::uint64_t GpTimer::counts_since_epoch() const {
  if (faults_.clock_stopped) {
    return 0;
  }
  const Time now = machine_.now();
  const unsigned __int128 cycles =
      static_cast<unsigned __int128>(now - epoch_) * timer_hz();
  const unsigned __int128 per_count =
      static_cast<unsigned __int128>(psc_active_ + 1ULL) * kSecond;
  return static_cast<std::uint64_t>(cycles / per_count);
}

// The inverse of counts_since_epoch(), rounded up so that a timer armed for count n finds it
// reached. At 72 MHz with prescaler 0, count 1 begins at 13.9 ns and gives 14; at 13 ns the count
// would still be 0 and nothing would be due.
Time GpTimer::time_of_count(std::uint64_t n) const {
  const unsigned __int128 ns =
      static_cast<unsigned __int128>(n) * (psc_active_ + 1ULL) * kSecond;
  const std::uint64_t hz = timer_hz();
  return epoch_ + static_cast<Time>((ns + hz - 1) / hz);
}

// With UDIS set there is no flag, no tally and no preload transfer. Otherwise the prescaler is
// loaded unconditionally, the period and compare value only while their preload is on. The pin is
// left to the callers, which compare ccr1_active_ before and after.
void GpTimer::update_event() {
  if ((cr1_ & TIM_CR1_UDIS) != 0) {
    return;
  }
  ++update_events_;
  sr_ |= TIM_SR_UIF;
  psc_active_ = psc_;
  if ((cr1_ & TIM_CR1_ARPE) != 0) {
    arr_ = arr_preload_;
  }
  if ((ccmr1_ & TIM_CCMR1_OC1PE) != 0 && ccr1_active_ != ccr1_) {
    ccr1_active_ = ccr1_;
  }
}

// With a period of 1000, a position of 3500 and no preload waiting, three updates are due: the
// first runs through update_event(), the other two are added to the tally in one step, so a long
// gap costs no more than a short one. If the first loads a new prescaler or period, the anchor
// moves to that update and the loop works out the rest at the new rate.
void GpTimer::sync() {
  if (!running() || faults_.clock_stopped) {
    return;
  }
  const std::uint32_t compare_before = ccr1_active_;
  for (;;) {
    const std::uint64_t position = epoch_count_ + counts_since_epoch();
    const std::uint64_t due = position / period();
    if (due <= overflows_) {
      break;
    }
    // The first outstanding update may load a new prescaler or period.
    ++overflows_;
    // This time depends on the prescaler and period in force until the update, so it is taken
    // before update_event() replaces them.
    const Time when = time_of_count(overflows_ * period() - epoch_count_);
    const std::uint32_t psc = psc_active_;
    const std::uint32_t arr = arr_;
    update_event();
    if (psc_active_ != psc || arr_ != arr) {
      epoch_ = when;
      epoch_count_ = 0;
      overflows_ = 0;
      continue;
    }
    // The others are alike.
    if ((cr1_ & TIM_CR1_UDIS) == 0) {
      update_events_ += due - overflows_;
    }
    overflows_ = due;
    break;
  }
  // Told once, after the loop: output_changed() can come back to sync() through counter(), and
  // with overflows_ current that inner call finds nothing due.
  if (ccr1_active_ != compare_before) {
    output_changed();
  }
}

// Folds the processed periods into the anchor: with period 1000, three overflows and position
// 3500, epoch_count_ becomes 500 and overflows_ 0. The new anchor is the start of the present
// count, not now, so the part of a count already elapsed is kept.
void GpTimer::rebase() {
  if (!running()) {
    return;
  }
  sync();
  const std::uint64_t n = counts_since_epoch();
  const std::uint64_t position = epoch_count_ + n;
  epoch_ = time_of_count(n);
  epoch_count_ = position - overflows_ * period();
  overflows_ = 0;
}

std::uint32_t GpTimer::counter() {
  if (!running()) {
    return static_cast<std::uint32_t>(stopped_count_);
  }
  sync();
  const std::uint64_t position = epoch_count_ + counts_since_epoch();
  return static_cast<std::uint32_t>(position - overflows_ * period());
}

bool GpTimer::update_flag() {
  sync();
  return (sr_ & TIM_SR_UIF) != 0;
}

std::uint64_t GpTimer::update_events() {
  sync();
  return update_events_;
}

Time GpTimer::next_update_time() const {
  return time_of_count((overflows_ + 1) * period() - epoch_count_);
}

void GpTimer::schedule() {
  update_timer_.cancel();
  if (!running() || faults_.clock_stopped) {
    return;
  }
  // A waiting compare or prescaler value arms the timer even with the interrupt off, so that it is
  // loaded on time and not at the next register access.
  const bool compare_waiting =
      (ccmr1_ & TIM_CCMR1_OC1PE) != 0 && ccr1_ != ccr1_active_;
  const bool prescaler_waiting = psc_ != psc_active_;
  if ((dier_ & TIM_DIER_UIE) != 0 || compare_waiting || prescaler_waiting) {
    update_timer_.arm_at(next_update_time());
  }
}

void GpTimer::on_update_timer() {
  sync();
  refresh_irq();
  schedule();
}

// The line is a level, high while a flag and its enable bit are both set. A read may set UIF
// through sync() without coming here; with UIE set, the update timer is armed for that update and
// its callback raises the line.
void GpTimer::refresh_irq() {
  set_irq(0, (sr_ & dier_ & kInterruptFlags) != 0);
}

bool GpTimer::output_enabled() const {
  return (ccer_ & TIM_CCER_CC1E) != 0 &&
         (!config_.advanced || (bdtr_ & TIM_BDTR_MOE) != 0);
}

unsigned GpTimer::output_mode() const {
  return (ccmr1_ & TIM_CCMR1_OC1M_Msk) >> TIM_CCMR1_OC1M_Pos;
}

// With CCR1 250 and ARR 999, mode 1 is high for counts 0 to 249 and mode 2 for 250 to 999. Compare
// 0 keeps mode 1 low; a value above ARR keeps it high.
bool GpTimer::reference_level(std::uint64_t count_in_period) const {
  switch (output_mode()) {
  case 4: // forced inactive
    return false;
  case 5: // forced active
    return true;
  case 6: // PWM mode 1
    return count_in_period < ccr1_active_;
  case 7: // PWM mode 2
    return count_in_period >= ccr1_active_;
  default:
    return false;
  }
}

bool GpTimer::output_level() {
  if (!output_enabled()) {
    return false;
  }
  const bool ref = reference_level(counter());
  return (ccer_ & TIM_CCER_CC1P) != 0 ? !ref : ref;
}

double GpTimer::duty() {
  if (!output_enabled()) {
    return 0.0;
  }
  if (!running()) {
    return output_level() ? 1.0 : 0.0;
  }
  sync();
  // Clamped so that the ratio stays within 0 to 1: with period 1000, compare 250 gives 0.25 in
  // mode 1 and 0.75 in mode 2, and compare 1500 gives 1.0 and 0.0.
  const double high =
      static_cast<double>(std::min<std::uint64_t>(ccr1_active_, period()));
  double d = 0.0;
  switch (output_mode()) {
  case 5:
    d = 1.0;
    break;
  case 6:
    d = high / static_cast<double>(period());
    break;
  case 7:
    d = 1.0 - high / static_cast<double>(period());
    break;
  default:
    d = 0.0;
  }
  return (ccer_ & TIM_CCER_CC1P) != 0 ? 1.0 - d : d;
}

void GpTimer::output_changed() {
  drive_pin();
  schedule_edge();
  for (const auto &l : listeners_) {
    l();
  }
}

// A disabled output is released (the timer no longer drives the pin, which
// shows what the board holds it at), except TIM17's idle state: main output
// off with OSSI set keeps an enabled channel at OIS1.
void GpTimer::drive_pin() {
  GpioPort *port = config_.output_port;
  if (port == nullptr) {
    return;
  }
  const bool channel_on = (ccer_ & TIM_CCER_CC1E) != 0;
  if (output_enabled()) {
    port->drive_alternate(config_.output_pin, output_level());
  } else if (config_.advanced && channel_on && (bdtr_ & TIM_BDTR_MOE) == 0 &&
             (bdtr_ & TIM_BDTR_OSSI) != 0) {
    port->drive_alternate(config_.output_pin, (cr2_ & TIM_CR2_OIS1) != 0);
  } else {
    port->release_alternate(config_.output_pin);
  }
}

void GpTimer::set_trace_edges(bool on) {
  trace_edges_ = on;
  schedule_edge();
}

// With tracing on, the next point where the level can change: the compare
// match in this period or the start of the next one.
void GpTimer::schedule_edge() {
  edge_timer_.cancel();
  if (edge_listener_) {
    tell_edges();
    return;
  }
  if (!trace_edges_ || !running() || !output_enabled() ||
      faults_.clock_stopped) {
    return;
  }
  // counter() syncs, so overflows_ must be read after it. With ARR 999 and compare 250, a count of
  // 100 aims at 250, and a count of 600 aims at 1000, the start of the next period.
  const std::uint64_t in_period = counter();
  const std::uint64_t period_start = overflows_ * period();
  std::uint64_t target = period_start + period();
  if (in_period < ccr1_active_ && ccr1_active_ < period()) {
    target = period_start + ccr1_active_;
  }
  edge_timer_.arm_at(time_of_count(target - epoch_count_));
}

// The edges of the next periods, up to the next update if a preload
// waits (it may change them), told at once; the edge timer tells the next
// batch. Count n begins at epoch_ + ceil(n (PSC+1) s / f): the times of
// counts a period apart step by a constant quotient and remainder.
void GpTimer::tell_edges() {
  constexpr std::uint64_t kPeriodsAhead = 16;
  // Sixteen periods hold at most 16 compare matches and 15 period starts before the end; with the
  // level now that makes 32 entries.
  Edge edges[2 * kPeriodsAhead + 1];
  std::size_t n = 0;
  const Time now = machine_.now();
  // The level now first: the pin itself changes only with the state.
  if (!trace_edges_ || !running() || !output_enabled() ||
      faults_.clock_stopped) {
    const GpioPort *port = config_.output_port;
    edges[n++] = {now, output_enabled() ? output_level()
                                        : port != nullptr &&
                                              port->level(config_.output_pin)};
    edge_listener_(now, edges, n);
    return;
  }
  sync();
  edges[n++] = {now, output_level()};
  const std::uint64_t p = period();
  const std::uint64_t c = ccr1_active_;
  const bool waiting =
      psc_ != psc_active_ ||
      ((cr1_ & TIM_CR1_ARPE) != 0 && arr_preload_ != arr_) ||
      ((ccmr1_ & TIM_CCMR1_OC1PE) != 0 && ccr1_ != ccr1_active_);
  const std::uint64_t position = epoch_count_ + counts_since_epoch();
  // The end is exclusive: the edge timer fires there, and the level at that point opens the next
  // batch, once the update has loaded what was waiting.
  const std::uint64_t end = (overflows_ + (waiting ? 1 : kPeriodsAhead)) * p;
  const unsigned mode = output_mode();
  const bool toggles = (mode == 6 || mode == 7) && c > 0 && c < p;
  const unsigned __int128 per_count =
      static_cast<unsigned __int128>(psc_active_ + 1ULL) * kSecond;
  const std::uint64_t hz = timer_hz();
  const auto time_of = [&](std::uint64_t count) {
    return time_of_count(count - epoch_count_);
  };
  if (toggles) {
    const bool inverted = (ccer_ & TIM_CCER_CC1P) != 0;
    const bool starts_high = (mode == 6) != inverted;
    // Adding quotient and remainder saves a 128-bit division per edge and keeps rounding errors
    // from building up. At 72 MHz with prescaler 0 and ARR 999 a period is 13888 ns, remainder
    // 64000000. From an anchor at count 0, count 1000 falls at 13889 ns; count 2000 carries one
    // from the remainder and falls at 27778 ns.
    const unsigned __int128 step = per_count * p;
    const std::uint64_t dq = static_cast<std::uint64_t>(step / hz);
    const std::uint64_t dr = static_cast<std::uint64_t>(step % hz);
    // The period starts (offset 0) and compare matches (offset c) to come,
    // taken in time order.
    struct Point {
      std::uint64_t count, q, r;
      bool level;
    };
    Point points[2];
    for (int k = 0; k < 2; ++k) {
      Point &pt = points[k];
      pt.count = overflows_ * p + (k == 0 ? 0 : c);
      if (pt.count <= position) {
        pt.count += p;
      }
      const unsigned __int128 ns = per_count * (pt.count - epoch_count_);
      pt.q = static_cast<std::uint64_t>(ns / hz);
      pt.r = static_cast<std::uint64_t>(ns % hz);
      pt.level = k == 0 ? starts_high : !starts_high;
    }
    for (;;) {
      Point &pt = points[points[0].count < points[1].count ? 0 : 1];
      if (pt.count >= end) {
        break;
      }
      edges[n++] = {epoch_ + pt.q + (pt.r != 0 ? 1 : 0), pt.level};
      pt.count += p;
      pt.q += dq;
      pt.r += dr;
      if (pt.r >= hz) {
        pt.r -= hz;
        ++pt.q;
      }
    }
  }
  edge_listener_(now, edges, n);
  if (toggles || waiting) {
    edge_timer_.arm_at(time_of(end));
  }
}

std::uint32_t GpTimer::read(std::uint32_t offset, unsigned width) {
  const bool adv = config_.advanced;
  std::uint32_t v = 0;
  switch (offset & ~3U) {
  case offsetof(Regs, CR1):
    v = cr1_;
    break;
  case offsetof(Regs, CR2):
    v = cr2_;
    break;
  case offsetof(Regs, SMCR):
    if (adv) {
      unmodelled(offset, "read");
    }
    v = smcr_;
    break;
  case offsetof(Regs, DIER):
    v = dier_;
    break;
  case offsetof(Regs, SR):
    // With the update interrupt off, past overflows may have had no event of their own, so UIF is
    // brought up to date here.
    sync();
    v = sr_;
    break;
  case offsetof(Regs, EGR):
    v = 0;
    break;
  case offsetof(Regs, CCMR1):
    v = ccmr1_;
    break;
  case offsetof(Regs, CCMR2):
    if (adv) {
      unmodelled(offset, "read");
    }
    v = ccmr2_;
    break;
  case offsetof(Regs, CCER):
    v = ccer_;
    break;
  case offsetof(Regs, CNT): {
    v = counter();
    if ((cr1_ & TIM_CR1_UIFREMAP) != 0 && update_flag()) {
      v |= kUifCopy;
    }
    break;
  }
  case offsetof(Regs, PSC):
    v = psc_;
    break;
  case offsetof(Regs, ARR):
    v = (cr1_ & TIM_CR1_ARPE) != 0 ? arr_preload_ : arr_;
    break;
  case offsetof(Regs, RCR):
    if (!adv) {
      unmodelled(offset, "read");
    }
    v = rcr_;
    break;
  case offsetof(Regs, CCR1):
    v = ccr1_;
    break;
  case offsetof(Regs, CCR2):
  case offsetof(Regs, CCR3):
  case offsetof(Regs, CCR4):
    if (adv) {
      unmodelled(offset, "read");
    }
    v = (offset & ~3U) == offsetof(Regs, CCR2)   ? ccr2_
        : (offset & ~3U) == offsetof(Regs, CCR3) ? ccr3_
                                                 : ccr4_;
    break;
  case offsetof(Regs, BDTR):
    if (!adv) {
      unmodelled(offset, "read");
    }
    v = bdtr_;
    break;
  case offsetof(Regs, DCR):
    v = dcr_;
    break;
  case offsetof(Regs, DMAR):
    v = 0;
    break;
  default:
    unmodelled(offset, "read");
  }
  return extract_read(stuck_.read(faults_.stuck, offset, v), offset, width);
}

void GpTimer::write(std::uint32_t offset, std::uint32_t value, unsigned width) {
  stuck_.wrote(faults_.stuck, offset);
  const bool adv = config_.advanced;
  const auto mask = static_cast<std::uint32_t>(counter_mask());
  // The old value passed in decides what the bytes outside a narrow write become. SR passes ones,
  // so they clear nothing; EGR and its like pass zero, so they trigger nothing.
  auto merged = [&](std::uint32_t old) {
    return merge_write(old, offset, value, width);
  };
  switch (offset & ~3U) {
  case offsetof(Regs, CR1): {
    const std::uint32_t v = merged(cr1_) & kCr1Writable;
    const bool was_running = running();
    sync();
    // Captured while cr1_ still says running, because counter() works from elapsed time only then
    // and returns stopped_count_ afterwards.
    if (was_running && (v & TIM_CR1_CEN) == 0) {
      stopped_count_ = counter();
    }
    cr1_ = v;
    if (!was_running && running()) {
      epoch_ = machine_.now();
      epoch_count_ = stopped_count_;
      overflows_ = 0;
    }
    schedule();
    output_changed();
    refresh_irq();
    break;
  }
  case offsetof(Regs, CR2):
    cr2_ = merged(cr2_);
    break;
  case offsetof(Regs, SMCR):
    if (adv) {
      unmodelled(offset, "write");
    }
    smcr_ = merged(smcr_);
    break;
  case offsetof(Regs, DIER):
    sync();
    dier_ = merged(dier_) & kDierWritable;
    schedule();
    refresh_irq();
    break;
  case offsetof(Regs, SR):
    // Overflows up to now must set the flag before it is cleared, or one from before the write
    // would appear after it.
    sync();
    sr_ &= merged(0xFFFFFFFFU); // flags clear on writing 0
    refresh_irq();
    break;
  case offsetof(Regs, EGR): {
    const std::uint32_t v = merged(0);
    if ((v & TIM_EGR_UG) != 0) {
      sync();
      const std::uint32_t compare_before = ccr1_active_;
      // The counter restarts before update_event() runs, so a new prescaler or period applies from
      // the new anchor and not to counts already passed.
      if (running()) {
        epoch_ = machine_.now();
        epoch_count_ = 0;
        overflows_ = 0;
      } else {
        stopped_count_ = 0;
      }
      // A software update sets the flag unless only overflows may.
      const std::uint32_t flags = sr_;
      update_event();
      if ((cr1_ & TIM_CR1_URS) != 0) {
        sr_ = flags;
      }
      if (ccr1_active_ != compare_before) {
        output_changed();
      } else if (trace_edges_) {
        // The counter starts again: so do the edges.
        drive_pin();
        schedule_edge();
      }
      schedule();
      refresh_irq();
    }
    break;
  }
  case offsetof(Regs, CCMR1):
    ccmr1_ = merged(ccmr1_);
    if ((ccmr1_ & TIM_CCMR1_OC1PE) == 0) {
      ccr1_active_ = ccr1_;
    }
    schedule();
    output_changed();
    break;
  case offsetof(Regs, CCMR2):
    if (adv) {
      unmodelled(offset, "write");
    }
    ccmr2_ = merged(ccmr2_);
    break;
  case offsetof(Regs, CCER):
    ccer_ = merged(ccer_);
    output_changed();
    break;
  case offsetof(Regs, CNT): {
    const std::uint64_t v = merged(counter()) & mask;
    if (running()) {
      rebase();
      epoch_ = machine_.now();
      epoch_count_ = v;
    } else {
      stopped_count_ = v;
    }
    schedule();
    output_changed();
    break;
  }
  case offsetof(Regs, PSC):
    // Without this, an overflow already passed would later load the prescaler written below and
    // put the counts since then at the wrong rate.
    sync();
    psc_ = merged(psc_) & kPscWritable;
    schedule();
    schedule_edge();
    break;
  case offsetof(Regs, ARR): {
    const std::uint32_t v = merged(arr_preload_) & mask;
    if ((cr1_ & TIM_CR1_ARPE) != 0) {
      arr_preload_ = v;
    } else {
      // Past overflows must be settled under the old period. Lowering ARR from 999 to 499 at count
      // 700 leaves 700 against a period of 500, so the count restarts at 0 with no update event;
      // at count 300 it carries on.
      rebase();
      arr_ = arr_preload_ = v;
      if (running() && epoch_count_ >= period()) {
        epoch_count_ = 0; // past the new period: wraps at once
      }
    }
    schedule();
    output_changed();
    break;
  }
  case offsetof(Regs, RCR):
    if (!adv) {
      unmodelled(offset, "write");
    }
    rcr_ = merged(rcr_) & kRcrWritable;
    break;
  case offsetof(Regs, CCR1):
    sync();
    ccr1_ = merged(ccr1_) & mask;
    if ((ccmr1_ & TIM_CCMR1_OC1PE) == 0) {
      ccr1_active_ = ccr1_;
      output_changed();
    }
    schedule();
    break;
  case offsetof(Regs, CCR2):
  case offsetof(Regs, CCR3):
  case offsetof(Regs, CCR4): {
    if (adv) {
      unmodelled(offset, "write");
    }
    std::uint32_t &r = (offset & ~3U) == offsetof(Regs, CCR2)   ? ccr2_
                       : (offset & ~3U) == offsetof(Regs, CCR3) ? ccr3_
                                                                : ccr4_;
    r = merged(r) & mask;
    break;
  }
  case offsetof(Regs, BDTR):
    if (!adv) {
      unmodelled(offset, "write");
    }
    bdtr_ = merged(bdtr_);
    output_changed();
    break;
  case offsetof(Regs, DCR):
    dcr_ = merged(dcr_) & kDcrWritable;
    break;
  case offsetof(Regs, DMAR):
    break;
  default:
    unmodelled(offset, "write");
  }
}

void GpTimer::archive_state(StateArchive &a) {
  // The anchor fields, psc_active_ and arr_ must stay in this list together: a running counter is
  // computed from them and stored nowhere.
  a(faults_, stuck_, cr1_, cr2_, smcr_, dier_, sr_, ccmr1_, ccmr2_, ccer_, psc_,
    psc_active_, arr_, arr_preload_, rcr_, ccr1_, ccr1_active_, ccr2_, ccr3_,
    ccr4_, bdtr_, dcr_, epoch_, epoch_count_, overflows_, stopped_count_,
    update_events_);
}

} // namespace sim
