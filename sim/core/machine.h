// The simulated chip: virtual time, the bus with its peripheral models, the
// Cortex-M exception model and the control of a run.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "firmware_view.h"
#include "peripheral.h"
#include "scheduler.h"
#include "sim_time.h"
#include "stm32f334x8_regs.h"

namespace sim {

enum class StopReason {
  None,
  ScriptDone,      // the script ran to its end
  TimeLimit,       // --until reached
  UntilTimeout,    // an `until` statement timed out
  ErrorHandler,    // interrupts masked and the core spinning in thread mode
  FaultHandler,    // spinning in a fault handler
  DefaultHandler,  // spinning in the default handler
  Stalled,         // waiting with nothing left that could wake the core
  BusError,        // access to an address no model implements
  MainReturned,    // the firmware's main returned
  MaskedSpin,      // interrupts masked for longer than any sound section
  OutputFailed,    // an output of the run could not be written
  DebuggerKill,    // the debugger ended the run
  RegisterMisuse,  // a register sequence the reference manual forbids
  ResetRequest,    // the firmware asked for a system reset (host core)
  BkptInstruction, // a BKPT with no debugger to take it
  StuckHandler,    // a handler that never returns
  SemihostingExit, // the firmware ended the run through semihosting
  ExpectFailed,    // a script's expectation did not hold
};

const char *stop_reason_name(StopReason r);

// Thrown from the access point where the run ends; unwinds the firmware.
struct RunEnded {
  StopReason reason;
  std::string detail;
  int exit_status = 1; // of a SemihostingExit: the status the firmware gave
};

class Machine;
class StateArchive;

// Exception numbers: 1..15 the core's own, then one per device interrupt
// (the generated interrupt list numbers them from 0).
constexpr int kFirstDeviceException = 16;
constexpr int kExceptionCount = kFirstDeviceException + DEVICE_IRQ_COUNT;
constexpr int exception_of(int irq) {
  return kFirstDeviceException + irq;
}
constexpr int kSysTickException = 15;
constexpr int kNmiException = 2;
constexpr int kHardFaultException = 3;
constexpr int kPendSVException = 14;

using Vector = void (*)();

// One bit per exception number: the pending and enabled sets, searched by
// their set bits only.
class ExceptionSet {
public:
  void set(int e) {
    words_[static_cast<unsigned>(e) / 64] |= bit(e);
  }
  void clear(int e) {
    words_[static_cast<unsigned>(e) / 64] &= ~bit(e);
  }
  bool test(int e) const {
    return (words_[static_cast<unsigned>(e) / 64] & bit(e)) != 0;
  }
  void clear_all() {
    words_.fill(0);
  }
  bool any() const {
    return (words_[0] | words_[1]) != 0;
  }
  // Calls f(e) for every exception in both sets, lowest number first.
  template <typename F>
  void for_each_common(const ExceptionSet &other, F f) const {
    for (unsigned w = 0; w < kWords; ++w) {
      std::uint64_t bits = words_[w] & other.words_[w];
      while (bits != 0) {
        f(static_cast<int>(w * 64 +
                           static_cast<unsigned>(std::countr_zero(bits))));
        bits &= bits - 1;
      }
    }
  }

private:
  static constexpr unsigned kWords = (kExceptionCount + 63) / 64;
  static std::uint64_t bit(int e) {
    return std::uint64_t{1} << (static_cast<unsigned>(e) % 64);
  }
  std::array<std::uint64_t, kWords> words_{};
};

class ExceptionModel {
public:
  explicit ExceptionModel(Machine &m) : machine_(m) {}
  // Power-on state; a system reset keeps the counts of entries.
  void reset(bool keep_counts = false);
  void archive_state(StateArchive &a);

  // Interrupt request lines of the device interrupts, driven by the models.
  // A line that is high keeps (or makes again, on return) its interrupt
  // pending, as the NVIC does for level requests.
  void set_line(int irq, bool high);
  void set_pending(int exception);
  void clear_pending(int exception);
  bool pending(int exception) const {
    return pending_.test(exception);
  }
  bool active(int exception) const {
    return active_[exception];
  }
  // Device interrupt `irq` (NVIC numbering) enabled or not.
  void set_enabled(int irq, bool on);
  // By exception number, as pending() and priority_byte().
  bool enabled(int exception) const {
    return enabled_.test(exception);
  }
  void set_priority_byte(int exception, std::uint8_t value);
  std::uint8_t priority_byte(int exception) const {
    return prio_[exception];
  }
  void set_prigroup(unsigned g) {
    prigroup_ = g & 7U;
    changed();
  }
  unsigned prigroup() const {
    return prigroup_;
  }
  void set_primask(bool on);
  // When PRIMASK was last set.
  Time masked_since() const {
    return masked_since_;
  }
  bool primask() const {
    return primask_;
  }

  // The exception being served (0 in thread mode).
  int current() const {
    return stack_.empty() ? 0 : stack_.back();
  }
  bool in_handler() const {
    return !stack_.empty();
  }
  // When the exception being served was entered.
  Time current_since() const {
    return entered_at_.empty() ? 0 : entered_at_.back();
  }
  std::uint64_t taken(int exception) const {
    return taken_[exception];
  }

  // Takes every pending exception that may pre-empt what runs now, calling
  // the handlers (the host core).
  void take_pending() {
    if (pending_.any() && !none_takeable_) {
      take_each();
    }
  }

  // Either core: the pending exception that may pre-empt what runs now
  // (priority, PRIMASK), or -1; then its entry and, after its handler, its
  // return. The emulated core stacks and unstacks the frame itself.
  int next_to_take() const {
    if (!pending_.any() || none_takeable_) {
      return -1;
    }
    return search_takeable();
  }
  bool any_pending() const {
    return pending_.any();
  }
  void enter(int exception);
  void leave(int exception);

  void set_vector_table(const Vector *table) {
    vectors_ = table;
  }
  // Tests may put a handler of their own on a vector.
  void override_vector(int exception, Vector handler) {
    overrides_[exception] = handler;
  }
  Vector vector(int exception) const {
    if (overrides_[exception] != nullptr) {
      return overrides_[exception];
    }
    return vectors_ ? vectors_[exception] : nullptr;
  }

  // Entry and exit cost of an exception, floating-point context included.
  static constexpr unsigned kEntryCycles = 29;
  static constexpr unsigned kExitCycles = 29;

private:
  int group_priority(int exception) const;
  int execution_priority() const;
  int best_pending() const;
  int search_takeable() const;
  void take_each();

  Machine &machine_;
  ExceptionSet pending_;
  std::array<bool, kExceptionCount> active_{};
  ExceptionSet enabled_;
  std::array<bool, kExceptionCount> line_{};
  std::array<std::uint8_t, kExceptionCount> prio_{};
  std::array<std::uint64_t, kExceptionCount> taken_{};
  std::vector<int> stack_;
  std::vector<Time> entered_at_; // of each exception on stack_
  unsigned prigroup_ = 0;
  bool primask_ = false;
  Time masked_since_ = 0;
  // Nothing pending could be taken, and nothing has changed since: the
  // search is not made again at every bus access.
  mutable bool none_takeable_ = false;
  void changed() {
    none_takeable_ = false;
  }
  const Vector *vectors_ = nullptr;
  std::array<Vector, kExceptionCount> overrides_{};
};

class Machine {
public:
  Machine();
  ~Machine();
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;

  // The machine the firmware's register accesses reach.
  static Machine &current();
  static bool has_current();

  Scheduler &scheduler() {
    return scheduler_;
  }
  ExceptionModel &exceptions() {
    return exceptions_;
  }
  Time now() const {
    return scheduler_.now();
  }

  // Core clock in Hz, as the clock model reports it. `changes`, if given,
  // counts the clock model's changes (and those of the clock gates):
  // without it any write or event may have changed them.
  void set_core_clock_source(std::function<std::uint64_t()> hz,
                             const std::uint64_t *changes = nullptr) {
    core_hz_ = std::move(hz);
    clock_changes_ = changes;
    clock_known_ = false;
  }
  // Asked of the clock model again only after it may have changed.
  std::uint64_t core_hz() const {
    const std::uint64_t fired = scheduler_.events_fired();
    const bool stale = clock_changes_ != nullptr
                           ? *clock_changes_ != clock_writes_
                           : clock_writes_ != writes_ || clock_events_ != fired;
    if (!clock_known_ || stale) {
      const std::uint64_t hz = core_hz_ ? core_hz_() : 8000000U;
      if (hz != clock_hz_ || !clock_known_) {
        clock_hz_ = hz;
        clock_cycle_ = cycles(1, clock_hz_);
      }
      clock_writes_ = clock_changes_ != nullptr ? *clock_changes_ : writes_;
      clock_events_ = fired;
      clock_known_ = true;
    }
    return clock_hz_;
  }
  Time core_cycles(std::uint64_t n) const {
    const std::uint64_t hz = core_hz();
    return n == 1 ? clock_cycle_ : cycles(n, hz);
  }

  // Attaches a model at [where.base, where.base + where.size), as the
  // chip's block table places it. `clocked` tells whether its interface
  // clock runs; an unclocked block ignores writes and reads 0.
  void attach(const BlockPlace &where, Peripheral &model,
              std::function<bool()> clocked = {});

  // Resets every model, the scheduler and the firmware's static storage.
  void power_up();
  // Saves or restores the clock with its timers, the exception model, the
  // bus's own state and every attached model (not the host build's static
  // storage: only an emulated core's memory can be saved).
  void archive_state(StateArchive &a);
  // A system reset (AIRCR SYSRESETREQ): every model of the chip but the
  // debug unit back to its reset state and no exception active; bench time
  // and what is outside the chip go on.
  void system_reset();
  // The firmware or the debugger asked for a system reset: the core that
  // can restart takes it (at its next instruction boundary); without one
  // the run ends (reset-request).
  void request_system_reset();
  void set_reset_handler(std::function<void()> handler) {
    reset_handler_ = std::move(handler);
  }

  // Bus accesses from the firmware (through the register proxies).
  std::uint32_t read(std::uint32_t address, unsigned width);
  void write(std::uint32_t address, std::uint32_t value, unsigned width);
  // A read by the DMA controller: it reaches the model as the core's does
  // (an unclocked block reads 0) but costs the core no time and is never a
  // poll. False if no model answers at `address`.
  bool dma_read(std::uint32_t address, unsigned width, std::uint32_t &value);
  // A debugger's view of the bus: no time passes, no read side effect, no
  // poll detection; false where no model answers. An offset inside a block
  // that its model does not implement reads 0 (the firmware's own access
  // to it still ends the run).
  bool peek(std::uint32_t address, unsigned width, std::uint32_t &value);
  bool poke(std::uint32_t address, std::uint32_t value, unsigned width);
  // Core intrinsics.
  void nop();
  void wfi();
  void barrier();
  void set_primask(bool on);

  // The longest time interrupts may stay masked before the run ends as a
  // hang: the firmware's masked sections last microseconds, an expander
  // frame on a bus that never clocks gives up after 2 ms.
  static constexpr Time kDefaultMaskedLimit = 5 * kMillisecond;
  // The longest a handler may go without returning while the core waits:
  // the longest sound wait in one, a serial time-out, is a second.
  static constexpr Time kStuckHandlerLimit = 2 * kSecond;
  void set_masked_limit(Time limit) {
    masked_limit_ = limit;
  }
  // Where the firmware's code stands, for the reason of a stop: the host
  // build knows the return address of its last access; a core that runs an
  // image sets its own locator (its program counter and the image's
  // symbols).
  void note_access_point(const void *return_address) {
    access_point_ = return_address;
  }
  void set_code_locator(std::function<std::string()> locator) {
    code_locator_ = std::move(locator);
  }
  std::string code_location() const;

  // Advances virtual time by `t`, firing events and taking interrupts.
  void spend(Time t);
  // Idles until the next scheduled event and serves it.
  void idle_until_next_event();

  // Ends the run from wherever the core is.
  [[noreturn]] void stop(StopReason reason, std::string detail = {});
  [[noreturn]] void bus_error(std::uint32_t address, const char *what);

  // Called after every exception handler returns (the script's `until`).
  void on_exception_return(std::function<void(int)> hook) {
    exception_hooks_.push_back(std::move(hook));
  }
  void exception_returned(int exception);
  // The whole span of an exception, for the trace: from the moment the
  // core starts stacking its frame to the moment it has unstacked it.
  void on_exception_span(std::function<void(int, bool)> hook) {
    span_hooks_.push_back(std::move(hook));
  }
  void exception_span(int exception, bool begins);

  // Sees every write that reached a clocked model, after the model took it
  // (observation logs of tests and instruments).
  using WriteObserver = std::function<void(
      std::uint32_t address, std::uint32_t value, unsigned width)>;
  void observe_writes(WriteObserver observer) {
    write_observers_.push_back(std::move(observer));
  }

  // The emulated core times its own accesses and takes exceptions at its
  // instruction boundaries: the bus then neither spends access cycles nor
  // calls handlers when time moves.
  void set_emulated_core(bool on) {
    emulated_core_ = on;
  }
  bool emulated_core() const {
    return emulated_core_;
  }
  // The firmware's variables, wherever the running core keeps them.
  const FirmwareView &firmware() const {
    return *firmware_;
  }
  void set_firmware(const FirmwareView *view) {
    firmware_ = view != nullptr ? view : &host_firmware();
  }
  // The checks of a core spinning in place: Error_Handler (interrupts masked
  // in thread mode), a fault handler, the default handler. Ends the run if
  // one applies.
  void check_spin(bool in_default_handler);

  // Counters for the run summary.
  std::uint64_t accesses() const {
    return accesses_;
  }
  std::uint64_t unclocked_writes() const {
    return unclocked_writes_;
  }

  static constexpr unsigned kAccessCycles = 1;
  // Identical reads after the first before a read counts as a poll.
  static constexpr unsigned kPollRepeats = 2;

  void forget_poll() {
    poll_valid_ = false;
    poll_repeats_ = 0;
  }

private:
  struct Region {
    std::uint32_t base;
    std::uint32_t size;
    Peripheral *model;
    std::function<bool()> clocked;
    bool counting = false; // has_counting_registers()
    // The clock gate as last asked, valid while no write has been made.
    bool gate_open = true;
    std::uint64_t gate_writes = ~std::uint64_t{0};
  };
  Region *region_of(std::uint32_t address) {
    const std::uint32_t page = address >> 10;
    const PageHint &hint = page_hints_[page_hint_slot(page)];
    if (hint.page == page && address - hint.region->base < hint.region->size) {
      return hint.region;
    }
    return search_region(address);
  }
  Region *search_region(std::uint32_t address);
  // Clock gates change only with the clock model.
  bool clocked(Region &r) {
    if (!r.clocked) {
      return true;
    }
    const std::uint64_t stamp =
        clock_changes_ != nullptr ? *clock_changes_ : writes_;
    if (r.gate_writes != stamp) {
      r.gate_open = r.clocked();
      r.gate_writes = stamp;
    }
    return r.gate_open;
  }
  // The time of one bus access, then what it may have made due.
  void spend_access() {
    scheduler_.advance_to(scheduler_.now() + core_cycles(kAccessCycles));
    if (exceptions_.primask()) {
      check_masked_time();
    }
    exceptions_.take_pending();
  }
  void check_masked_time();
  void check_stuck_handler();
  void forget_bus_state();
  std::function<void()> reset_handler_;
  Scheduler scheduler_;
  ExceptionModel exceptions_;
  std::vector<Region> regions_;
  std::function<std::uint64_t()> core_hz_;
  const std::uint64_t *clock_changes_ = nullptr;
  std::vector<std::function<void(int, bool)>> span_hooks_;
  std::vector<std::function<void(int)>> exception_hooks_;
  std::vector<WriteObserver> write_observers_;
  std::uint64_t accesses_ = 0;
  std::uint64_t writes_ = 0;
  std::uint64_t unclocked_writes_ = 0;
  Time masked_limit_ = kDefaultMaskedLimit;
  const void *access_point_ = nullptr;
  std::function<std::string()> code_locator_;
  mutable bool clock_known_ = false;
  mutable std::uint64_t clock_hz_ = 0;
  mutable Time clock_cycle_ = 0;
  mutable std::uint64_t clock_writes_ = 0;
  mutable std::uint64_t clock_events_ = 0;
  bool poll_valid_ = false;
  std::uint32_t poll_address_ = 0;
  std::uint32_t poll_value_ = 0;
  unsigned poll_repeats_ = 0;
  // The region of each 1 KB bus page as last found: most accesses go to a
  // few pages, and a linear search over every block per access costs.
  struct PageHint {
    std::uint32_t page = ~0U;
    Region *region = nullptr;
  };
  static constexpr unsigned kPageHintBits = 8;
  static unsigned page_hint_slot(std::uint32_t page) {
    return (page * 0x9E3779B1U) >> (32U - kPageHintBits);
  }
  std::array<PageHint, 1U << kPageHintBits> page_hints_{};
  bool emulated_core_ = false;
  const FirmwareView *firmware_ = &host_firmware();
};

} // namespace sim
