/*
 * Runs the simulated microcontroller's bus, exceptions and time. Firmware register accesses and
 * core instructions enter through the devsim functions at the end, which find the single live
 * machine and pass the call on. Each access is routed to the block that owns the address; on the
 * host core it also costs time, and time moving on lets scheduled events raise interrupt lines.
 * The exception model then picks what may preempt, and handlers run as nested calls on the host's
 * own stack. Anything that ends a run is thrown as RunEnded.
 */
#include "machine.h"

#include "state_archive.h"

#include <algorithm>
#include <cstdio>

#include "address_map.h"
#include "code_location.h"
#include "device_register.h"
#include "exception_names.h"
#include "firmware_image.h"

extern "C" void Default_Handler(void);

namespace sim {
namespace {
// The firmware's bus calls carry only a register address, so they reach their machine through this
// pointer.
Machine *g_current = nullptr;
} // namespace

const char *stop_reason_name(StopReason r) {
  switch (r) {
  case StopReason::None:
    return "none";
  case StopReason::ScriptDone:
    return "script-done";
  case StopReason::TimeLimit:
    return "time-limit";
  case StopReason::UntilTimeout:
    return "until-timeout";
  case StopReason::ErrorHandler:
    return "error-handler";
  case StopReason::FaultHandler:
    return "fault-handler";
  case StopReason::DefaultHandler:
    return "default-handler";
  case StopReason::Stalled:
    return "stalled";
  case StopReason::BusError:
    return "bus-error";
  case StopReason::RegisterMisuse:
    return "register-misuse";
  case StopReason::MainReturned:
    return "main-returned";
  case StopReason::MaskedSpin:
    return "masked-spin";
  case StopReason::OutputFailed:
    return "output-failed";
  case StopReason::DebuggerKill:
    return "debugger-kill";
  case StopReason::ResetRequest:
    return "reset-request";
  case StopReason::BkptInstruction:
    return "breakpoint-instruction";
  case StopReason::StuckHandler:
    return "stuck-handler";
  case StopReason::SemihostingExit:
    return "semihosting-exit";
  case StopReason::ExpectFailed:
    return "expect-failed";
  }
  return "?";
}

// ---------------------------------------------------------------- exceptions

void ExceptionModel::reset(bool keep_counts) {
  changed();
  pending_.clear_all();
  active_.fill(false);
  enabled_.clear_all();
  line_.fill(false);
  prio_.fill(0);
  if (!keep_counts) {
    taken_.fill(0);
  }
  stack_.clear();
  entered_at_.clear();
  prigroup_ = 0;
  primask_ = false;
  // NMI and HardFault have fixed priorities above every configurable one;
  // they are always enabled.
  for (int e = 1; e < kFirstDeviceException; ++e) {
    enabled_.set(e);
  }
}

void ExceptionModel::set_primask(bool on) {
  // Only the change from unmasked to masked starts the clock. Masking again while already masked
  // must not restart it, or check_masked_time() could be put off for ever.
  if (on && !primask_) {
    masked_since_ = machine_.now();
  }
  primask_ = on;
  changed();
}

void ExceptionModel::set_pending(int e) {
  pending_.set(e);
  changed();
}

void ExceptionModel::clear_pending(int e) {
  pending_.clear(e);
  // A request still asserted makes it pending again at once.
  if (e >= kFirstDeviceException && line_[e] && !active_[e]) {
    set_pending(e);
  }
}

void ExceptionModel::set_line(int irq, bool high) {
  const int e = exception_of(irq);
  // Only a rising edge pends here. A line that simply stays high is pended again by leave() or
  // clear_pending().
  const bool rose = high && !line_[e];
  line_[e] = high;
  // A rising request pends the interrupt; if its handler is running, it is
  // taken again after that handler returns.
  if (rose) {
    set_pending(e);
  }
}

void ExceptionModel::set_enabled(int irq, bool on) {
  changed();
  if (on) {
    enabled_.set(exception_of(irq));
  } else {
    enabled_.clear(exception_of(irq));
  }
}

void ExceptionModel::set_priority_byte(int e, std::uint8_t value) {
  // Only the upper four bits are kept, so 0x5F is stored as 0x50.
  prio_[e] = static_cast<std::uint8_t>(value & 0xF0U);
  changed();
}

int ExceptionModel::group_priority(int e) const {
  if (e == kNmiException) {
    return -2;
  }
  if (e == kHardFaultException) {
    return -1;
  }
  // With prigroup_ 3 the shift is 4 and a priority byte of 0x50 gives group 5. With prigroup_ 5
  // the shift is 6, and 0x40 and 0x50 both fall in group 1. Lower numbers are more urgent.
  const unsigned sub_bits =
      prigroup_ + 1U; // bits [prigroup:0] are sub-priority
  return static_cast<int>(prio_[e] >> sub_bits);
}

int ExceptionModel::execution_priority() const {
  // 256 is above every group priority: the largest is 0xF0 >> 1, which is 120. In thread mode,
  // unmasked, any enabled exception can therefore be taken.
  int p = 1 << 8; // thread mode
  // Takes the most urgent of all nested handlers, not just the innermost, because priorities may
  // be rewritten while handlers are active.
  for (int e : stack_) {
    const int g = group_priority(e);
    if (g < p) {
      p = g;
    }
  }
  // Masking raises the level to 0 but must not weaken a running NMI or HardFault, whose level is
  // already negative.
  if (primask_ && p > 0) {
    p = 0;
  }
  return p;
}

int ExceptionModel::best_pending() const {
  int best = -1;
  pending_.for_each_common(enabled_, [&](int e) {
    if (e == 0) {
      return;
    }
    if (best < 0) {
      best = e;
      return;
    }
    const int ge = group_priority(e);
    const int gb = group_priority(best);
    // Within one group the whole byte decides, which compares the sub-priorities: with prigroup_
    // 5, 0x40 is chosen before 0x50. On a full tie the one visited first stays.
    if (ge < gb || (ge == gb && prio_[e] < prio_[best])) {
      best = e;
    }
  });
  return best;
}

int ExceptionModel::search_takeable() const {
  const int e = best_pending();
  // Masked by PRIMASK: the execution priority is 0 and only NMI and
  // HardFault (negative priorities) get through.
  if (e < 0 || group_priority(e) >= execution_priority()) {
    none_takeable_ = true;
    return -1;
  }
  return e;
}

void ExceptionModel::enter(int e) {
  changed();
  // Cleared before the handler runs, so that a new request during the handler pends it once more
  // instead of being lost.
  pending_.clear(e);
  active_[e] = true;
  stack_.push_back(e);
  entered_at_.push_back(machine_.now());
  ++taken_[e];
  machine_.exception_span(e, true);
  // A handler's reads are its own: never a poll continuing what the
  // interrupted code read, nor the other way round.
  machine_.forget_poll();
}

void ExceptionModel::leave(int e) {
  changed();
  machine_.forget_poll();
  stack_.pop_back();
  entered_at_.pop_back();
  active_[e] = false;
  // The interrupt is level-sensitive: a handler that returns without removing its request is
  // entered again. While it was active, clear_pending() left this to the return.
  if (e >= kFirstDeviceException && line_[e]) {
    set_pending(e);
  }
  machine_.exception_returned(e);
}

void ExceptionModel::take_each() {
  // The choice is made afresh after each handler, since that handler may have pended, enabled or
  // reprioritised others.
  for (int e = next_to_take(); e >= 0; e = next_to_take()) {
    enter(e);
    // The exception is already on the stack here, so a more urgent one that falls due during the
    // entry cycles nests before this handler's first instruction.
    machine_.spend(machine_.core_cycles(kEntryCycles));
    const Vector handler = vector(e);
    if (handler == nullptr) {
      machine_.stop(StopReason::FaultHandler,
                    "exception " + std::to_string(e) + " has no handler");
    }
    handler();
    leave(e);
    // Advances the scheduler directly instead of calling spend(), which would take exceptions from
    // inside this loop. What falls due during the exit cycles is found by the next pass.
    machine_.scheduler().advance_to(machine_.now() +
                                    machine_.core_cycles(kExitCycles));
    machine_.exception_span(e, false);
  }
}

// ------------------------------------------------------------------- machine
// What advances time, what counts as a poll and where interrupts are taken:
// docs/simulator.md, "Timing rules of the host core".

Machine::Machine() : exceptions_(*this) {
  if (g_current != nullptr) {
    std::fprintf(stderr, "veltrano-sim: only one machine at a time\n");
    std::abort();
  }
  g_current = this;
}

Machine::~Machine() {
  g_current = nullptr;
}

Machine &Machine::current() {
  if (g_current == nullptr) {
    std::fprintf(stderr,
                 "veltrano-sim: a register was accessed with no machine\n");
    std::abort();
  }
  return *g_current;
}

bool Machine::has_current() {
  return g_current != nullptr;
}

void Machine::attach(const BlockPlace &where, Peripheral &model,
                     std::function<bool()> clocked) {
  model.place(*this, where);
  regions_.push_back({where.base, where.size, &model, std::move(clocked),
                      model.has_counting_registers()});
  page_hints_.fill({}); // the regions may have moved
}

Machine::Region *Machine::search_region(std::uint32_t address) {
  // The subtraction is unsigned, so one comparison checks both ends. For a block at 0x40000000,
  // address 0x3FFFFFFF gives 0xFFFFFFFF, which is past any size.
  const auto r = std::find_if(
      regions_.begin(), regions_.end(),
      [address](const Region &x) { return address - x.base < x.size; });
  if (r == regions_.end()) {
    return nullptr;
  }
  // Hints are kept per 1 KiB page: 0x40004400 is page 0x100011. Addresses that belong to no block
  // leave no hint.
  const std::uint32_t page = address >> 10;
  page_hints_[page_hint_slot(page)] = {page, &*r};
  return &*r;
}

void Machine::power_up() {
  for (Region &r : regions_) {
    r.model->reset();
  }
  scheduler_.reset();
  // Models arm their power-on timers after the scheduler is clear.
  exceptions_.reset();
  forget_memory_windows();
  restore_firmware_statics();
  accesses_ = 0;
  unclocked_writes_ = 0;
  forget_bus_state();
}

// What the bus learnt of the run since a reset: the last access, the clock
// and each block's clock gate, the poll it was following.
void Machine::forget_bus_state() {
  access_point_ = nullptr;
  clock_known_ = false;
  for (Region &r : regions_) {
    // All ones is a write count that writes_ does not reach, so the remembered gate state cannot
    // pass for current.
    r.gate_writes = ~std::uint64_t{0};
  }
  forget_poll();
}

void Machine::spend(Time t) {
  // Time moves first, so that events due in this span have raised their lines before exceptions
  // are looked at.
  scheduler_.advance_to(scheduler_.now() + t);
  if (exceptions_.primask()) {
    check_masked_time();
  }
  if (!emulated_core_) {
    exceptions_.take_pending();
  }
}

void Machine::check_masked_time() {
  if (now() - exceptions_.masked_since() > masked_limit_) {
    char text[64];
    std::snprintf(text, sizeof text,
                  "interrupts masked for more than %.0f ms: spinning in ",
                  static_cast<double>(masked_limit_) / kMillisecond);
    stop(StopReason::MaskedSpin, text + code_location());
  }
}

std::string Machine::code_location() const {
  if (code_locator_) {
    return code_locator_();
  }
  return describe_code_address(access_point_);
}

void Machine::system_reset() {
  // Unlike power_up(), this leaves the scheduler, the firmware's static data and the access counts
  // as they are, so time runs on across the reset.
  for (Region &r : regions_) {
    r.model->system_reset();
  }
  exceptions_.reset(true); // the run's counts of handler entries go on
  forget_bus_state();
}

void Machine::request_system_reset() {
  if (reset_handler_) {
    reset_handler_();
    return;
  }
  stop(StopReason::ResetRequest,
       "the firmware asked for a system reset (AIRCR SYSRESETREQ) in " +
           code_location() + "; the host core cannot restart it");
}

// Waiting is the only thing a handler that never returns can do for long.
void Machine::check_stuck_handler() {
  const int e = exceptions_.current();
  if (e == 0 || now() - exceptions_.current_since() <= kStuckHandlerLimit) {
    return;
  }
  // The vector table's names: SysTick_Handler, TIM2_IRQHandler.
  const std::string handler =
      exception_name(e) +
      (e >= kFirstDeviceException ? "_IRQHandler" : "_Handler");
  char limit[32];
  std::snprintf(limit, sizeof limit, "%.0f ms",
                static_cast<double>(kStuckHandlerLimit) / kMillisecond);
  stop(StopReason::StuckHandler, "stuck in " + handler + " for more than " +
                                     limit + ": waiting in " + code_location());
}

void Machine::idle_until_next_event() {
  if (exceptions_.in_handler()) {
    check_stuck_handler();
  }
  // Jumps straight to the next event. With none left no register or line could ever change, so
  // waiting on would hang the host.
  const Time next = scheduler_.next_due();
  if (next == kNever) {
    stop(StopReason::Stalled, "the core waits and nothing is scheduled");
  }
  scheduler_.advance_to(next);
  if (!emulated_core_) {
    exceptions_.take_pending();
  }
}

std::uint32_t Machine::read(std::uint32_t address, unsigned width) {
  ++accesses_;
  if (!emulated_core_) {
    spend_access();
  }
  Region *r = region_of(address);
  if (r == nullptr) {
    bus_error(address, "read");
  }
  // Reads the model each time it is called, because a poll may need a second read after time has
  // jumped. A block without its clock reads 0.
  auto value_now = [&]() -> std::uint32_t {
    if (!clocked(*r)) {
      return 0;
    }
    return r->model->read(address - r->base, width);
  };
  std::uint32_t v = value_now();
  // A register that itself counts time must not trigger a jump. Returning here also leaves the
  // poll being followed untouched.
  if (r->counting && r->model->counts_time(address - r->base)) {
    return v;
  }
  // A poll jumps to the next event (docs/simulator.md, timing rules).
  if (poll_valid_ && poll_address_ == address && poll_value_ == v) {
    // The first read is recorded, the next kPollRepeats equal ones are counted, and the one after
    // them jumps. If the limit were 2, the fourth equal read would jump.
    if (poll_repeats_ >= kPollRepeats) {
      idle_until_next_event();
      // Read again so the firmware sees what the event changed, not the value from before the
      // wait.
      v = value_now();
    } else {
      ++poll_repeats_;
    }
  } else {
    poll_repeats_ = 0;
  }
  poll_valid_ = true;
  poll_address_ = address;
  poll_value_ = v;
  return v;
}

bool Machine::dma_read(std::uint32_t address, unsigned width,
                       std::uint32_t &value) {
  // A DMA access costs no core time, is not counted and does not disturb the poll. An unmapped
  // address is reported to the caller instead of ending the run.
  Region *r = region_of(address);
  if (r == nullptr) {
    return false;
  }
  value = !clocked(*r) ? 0U : r->model->read(address - r->base, width);
  return true;
}

void Machine::write(std::uint32_t address, std::uint32_t value,
                    unsigned width) {
  ++accesses_;
  if (!emulated_core_) {
    spend_access();
  }
  // A write may change what the polled register returns, so the repeats counted so far mean
  // nothing.
  forget_poll();
  Region *r = region_of(address);
  if (r == nullptr) {
    bus_error(address, "write");
  }
  if (!clocked(*r)) {
    // The write is dropped but counted; neither the model nor the observers see it.
    ++unclocked_writes_;
    return;
  }
  r->model->write(address - r->base, value, width);
  ++writes_; // the clock may have changed
  // Observers run after the model has taken the value, so they can look at its new state.
  for (const WriteObserver &observer : write_observers_) {
    observer(address, value, width);
  }
}

bool Machine::peek(std::uint32_t address, unsigned width,
                   std::uint32_t &value) {
  Region *r = region_of(address);
  if (r == nullptr) {
    return false;
  }
  // Asks the gate function directly, so the remembered gate state of the run stays untouched. A
  // block without such a function counts as clocked.
  if (r->clocked && !r->clocked()) {
    value = 0;
    return true;
  }
  try {
    value = r->model->peek(address - r->base, width);
  } catch (const RunEnded &) {
    value = 0; // a reserved offset reads 0, as the chip's bus gives it
  }
  return true;
}

bool Machine::poke(std::uint32_t address, std::uint32_t value, unsigned width) {
  Region *r = region_of(address);
  if (r == nullptr) {
    return false;
  }
  if (r->clocked && !r->clocked()) {
    return true; // ignored, as the bus does
  }
  try {
    // A write the model refuses by ending the run is turned into a false result here: the run goes
    // on and no observer is told.
    r->model->write(address - r->base, value, width);
  } catch (const RunEnded &) {
    return false;
  }
  for (const WriteObserver &observer : write_observers_) {
    observer(address, value, width);
  }
  return true;
}

void Machine::check_spin(bool in_default_handler) {
  // Exception 0 is thread mode. Numbers 2 to 6 run from NMI to UsageFault on the Cortex-M. The
  // default handler is reported by its interrupt number, so exception 44 is named 28.
  const int e = exceptions_.current();
  if (exceptions_.primask() && e == 0) {
    stop(StopReason::ErrorHandler,
         "interrupts masked and the core spinning in thread mode");
  }
  if (e >= 2 && e <= 6) {
    stop(StopReason::FaultHandler,
         "spinning in fault handler, exception " + std::to_string(e));
  }
  if (e != 0 && in_default_handler) {
    stop(StopReason::DefaultHandler,
         "spinning in the default handler, interrupt " +
             std::to_string(e - kFirstDeviceException));
  }
}

void Machine::nop() {
  forget_poll();
  const int e = exceptions_.current();
  // Compares the vector's address, since any interrupt without a handler of its own may point to
  // the shared default one. This comes before time moves, so a dead end is named at its first nop.
  check_spin(e != 0 && exceptions_.vector(e) == &Default_Handler);
  // In a busy-wait nothing changes before the next event.
  spend(core_cycles(1));
  idle_until_next_event();
}

void Machine::wfi() {
  forget_poll();
  // The wait ends at the next scheduled event, even if that event raises no interrupt.
  idle_until_next_event();
}

void Machine::barrier() {
  spend(core_cycles(1));
}

void Machine::set_primask(bool on) {
  forget_poll();
  exceptions_.set_primask(on);
  // Spending the cycle after the change lets an interrupt held back by the mask be taken right as
  // it is lifted.
  spend(core_cycles(1));
}

void Machine::stop(StopReason reason, std::string detail) {
  // Never returns, and callers rely on it: read() and write() use the region pointer straight
  // after bus_error(). The throw passes through take_each() without leave(), so an exception in
  // progress stays on the stack until a reset.
  throw RunEnded{reason, std::move(detail)};
}

void Machine::bus_error(std::uint32_t address, const char *what) {
  char text[96];
  std::snprintf(text, sizeof text, "%s of unimplemented address 0x%08X", what,
                static_cast<unsigned>(address));
  stop(StopReason::BusError, text);
}

void Machine::exception_span(int exception, bool begins) {
  for (auto &hook : span_hooks_) {
    hook(exception, begins);
  }
}

void Machine::exception_returned(int exception) {
  // Called from leave(), before the exit cycles pass; the closing exception_span() call comes
  // after them.
  for (auto &hook : exception_hooks_) {
    hook(exception);
  }
}

void ExceptionModel::archive_state(StateArchive &a) {
  a(pending_, active_, enabled_, line_, prio_, taken_, stack_, entered_at_,
    prigroup_, primask_, masked_since_, none_takeable_);
}

void Machine::archive_state(StateArchive &a) {
  scheduler_.archive_state(a);
  exceptions_.archive_state(a);
  a(accesses_, writes_, unclocked_writes_, clock_known_, clock_hz_,
    clock_cycle_, clock_writes_, clock_events_, poll_valid_, poll_address_,
    poll_value_, poll_repeats_);
  // The loop below walks the blocks in attach order with no names, so their number has to agree
  // first.
  a.check(regions_.size(), "the bus's blocks");
  for (Region &r : regions_) {
    a(r.gate_open, r.gate_writes);
    r.model->archive_state(a);
  }
}

} // namespace sim

// ------------------------------------------- the firmware's side of the bus

namespace devsim {

// Each entry notes the firmware code it returns to: the access point a
// stop names.
std::uint32_t bus_read(const void *reg, unsigned width) {
  const std::uint32_t address = sim::register_bus_address(reg);
  sim::Machine &m = sim::Machine::current();
  // Must be taken in this function itself: inside a helper, the return address would point here
  // and not into the firmware.
  m.note_access_point(__builtin_return_address(0));
  return m.read(address, width);
}

void bus_write(void *reg, std::uint32_t value, unsigned width) {
  const std::uint32_t address = sim::register_bus_address(reg);
  sim::Machine &m = sim::Machine::current();
  m.note_access_point(__builtin_return_address(0));
  m.write(address, value, width);
}

void core_enable_irq() {
  sim::Machine::current().set_primask(false);
}
void core_disable_irq() {
  sim::Machine::current().set_primask(true);
}
std::uint32_t core_get_primask() {
  return sim::Machine::current().exceptions().primask() ? 1U : 0U;
}
void core_set_primask(std::uint32_t m) {
  // Only bit 0 counts, as in the core's PRIMASK register: 3 masks, 2 unmasks.
  sim::Machine::current().set_primask((m & 1U) != 0U);
}
void core_nop() {
  sim::Machine &m = sim::Machine::current();
  m.note_access_point(__builtin_return_address(0));
  m.nop();
}
void core_wfi() {
  sim::Machine::current().wfi();
}
void core_barrier() {
  sim::Machine::current().barrier();
}

} // namespace devsim
