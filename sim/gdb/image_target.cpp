/*
 * Carries out the debugger's requests on the emulated core and turns the way a run stops into the
 * event GDB is told. Register writes, memory writes and `press` go through input(), which hands
 * them to the history so that going back and forth replays them. resume() lets step_one() or
 * run_on() move the core, then stop_for() describes a halt and ended() the end of the run.
 * Breakpoints are kept both in the core and in sets here, which serve for the limits, for naming
 * the kind of a stop and for clearing up in detach(). Once `end_` is set the core is not resumed,
 * and finish_session() passes that end on after the session.
 */
#include "image_target.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "cpu/image_location.h"
#include "gdb/target_description.h"

namespace sim::gdb {
namespace {

// Meant for the three watch kinds: a Software or Hardware kind would come out as Write, so callers
// sort those out first.
CortexM::WatchKind watch_kind(BreakKind kind) {
  return kind == BreakKind::ReadWatch     ? CortexM::WatchKind::Read
         : kind == BreakKind::AccessWatch ? CortexM::WatchKind::Access
                                          : CortexM::WatchKind::Write;
}

BreakKind break_kind(CortexM::WatchKind kind) {
  return kind == CortexM::WatchKind::Read     ? BreakKind::ReadWatch
         : kind == CortexM::WatchKind::Access ? BreakKind::AccessWatch
                                              : BreakKind::WriteWatch;
}

constexpr std::uint32_t kPeripheralBase = 0x40000000U;
constexpr std::uint32_t kPeripheralEnd = 0x60000000U;
constexpr std::uint32_t kPpbBase = 0xE0000000U;
constexpr std::uint32_t kPpbEnd = 0xE0100000U;

// Both ranges are half open: 0x5FFFFFFF is on the bus, 0x60000000 is not. access() uses this to
// choose between plain memory and the machine's peek and poke.
bool on_bus(std::uint32_t a) {
  return (a >= kPeripheralBase && a < kPeripheralEnd) ||
         (a >= kPpbBase && a < kPpbEnd);
}

// GDB's register numbers to the core's.
bool core_register(int n, CoreReg &r) {
  if (n >= reg::kR0 && n <= reg::kXpsr) {
    r = static_cast<CoreReg>(n); // r0-r12, sp, lr, pc, xpsr: the same
    return true;
  }
  switch (n) {
  case reg::kMsp:
    r = CoreReg::MSP;
    return true;
  case reg::kPsp:
    r = CoreReg::PSP;
    return true;
  case reg::kPrimask:
    r = CoreReg::PRIMASK;
    return true;
  case reg::kBasepri:
    r = CoreReg::BASEPRI;
    return true;
  case reg::kFaultmask:
    r = CoreReg::FAULTMASK;
    return true;
  case reg::kControl:
    r = CoreReg::CONTROL;
    return true;
  case reg::kFpscr:
    r = CoreReg::FPSCR;
    return true;
  default:
    return false;
  }
}

// Relies on CoreReg numbering S0 to S31 without a gap; `s` must be within 0 to 31, as nothing
// checks it here.
CoreReg single(int s) {
  return static_cast<CoreReg>(static_cast<int>(CoreReg::S0) + s);
}

} // namespace

// GDB's number for SIGXCPU (time limit exceeded): a handler that never
// returns. (GDB passes SIGALRM on without stopping.)
constexpr int kSigXcpu = 24;

ImageTarget::ImageTarget(Bench &bench, CortexM &cpu)
    : bench_(bench), cpu_(cpu), monitor_(bench), map_(cpu.image().layout()),
      history_(bench, cpu) {}

bool ImageTarget::read_register(int n, std::uint64_t &value) {
  // A double register is two neighbouring singles, the even one holding the low word: for d3, `s`
  // is 6, so S6 gives bits 0-31 and S7 bits 32-63.
  if (n >= reg::kD0 && n < reg::kD0 + 16) {
    const int s = 2 * (n - reg::kD0);
    value = cpu_.reg(single(s)) |
            (static_cast<std::uint64_t>(cpu_.reg(single(s + 1))) << 32);
    return true;
  }
  CoreReg r{};
  if (!core_register(n, r)) {
    return false;
  }
  value = cpu_.reg(r);
  return true;
}

bool ImageTarget::write_register(int n, std::uint64_t value) {
  if (n >= reg::kD0 && n < reg::kD0 + 16) {
    const int s = 2 * (n - reg::kD0);
    // Both halves go in one input, so that a replay cannot stop between them with half of the new
    // value in place.
    input([this, s, value] {
      cpu_.set_reg(single(s), static_cast<std::uint32_t>(value));
      cpu_.set_reg(single(s + 1), static_cast<std::uint32_t>(value >> 32));
    });
    return true;
  }
  CoreReg r{};
  if (!core_register(n, r)) {
    return false;
  }
  // Core registers are 32 bits wide: the upper half of `value` is dropped.
  input(
      [this, r, value] { cpu_.set_reg(r, static_cast<std::uint32_t>(value)); });
  return true;
}

// Flash (and its boot alias at 0), SRAM, and the bus by its widest aligned
// accesses, so that a register is read as the width it has.
bool ImageTarget::access(std::uint32_t address, std::uint8_t *bytes,
                         std::size_t n, bool write) {
  // Each turn moves one byte of memory or one bus access, so a range may cross from one kind into
  // the other. A failure returns at once, and what was moved before it stays moved.
  while (n > 0) {
    const std::uint32_t flash = cpu_.image().layout().flash_base;
    // With flash at 0x08000000, address 0x100 becomes 0x08000100. Addresses from `flash_size` up
    // are taken as they are.
    const std::uint32_t alias =
        address < cpu_.image().layout().flash_size ? address + flash : address;
    if (!on_bus(address)) {
      // Flash is programmed (vFlash packets), never written, as on the chip.
      if (write && map_.in_flash(alias, 1)) {
        return false;
      }
      // Memory: a byte at a time is enough for the debugger's reads.
      const bool ok = write ? cpu_.write_memory(alias, bytes, 1)
                            : cpu_.read_memory(alias, bytes, 1);
      if (!ok) {
        return false;
      }
      ++address;
      ++bytes;
      --n;
      continue;
    }
    // The width is chosen afresh at each address: 6 bytes at 0x40000002 become a halfword there
    // and then a word at 0x40000004. Going byte by byte would split one register into several
    // accesses.
    unsigned width = 1;
    if (address % 4 == 0 && n >= 4) {
      width = 4;
    } else if (address % 2 == 0 && n >= 2) {
      width = 2;
    }
    std::uint32_t v = 0;
    if (write) {
      // Little-endian, the lowest address in the lowest bits: bytes 0x34, 0x12 make the halfword
      // 0x1234. The read below takes the value apart in the same order.
      for (unsigned i = 0; i < width; ++i) {
        v |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
      }
      if (!bench_.machine().poke(address, v, width)) {
        return false;
      }
    } else {
      if (!bench_.machine().peek(address, width, v)) {
        return false;
      }
      for (unsigned i = 0; i < width; ++i) {
        bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
      }
    }
    address += width;
    bytes += width;
    n -= width;
  }
  return true;
}

bool ImageTarget::read_memory(std::uint32_t address,
                              std::span<std::uint8_t> out) {
  return access(address, out.data(), out.size(), false);
}

bool ImageTarget::write_memory(std::uint32_t address,
                               std::span<const std::uint8_t> data) {
  // The input may be run again in a replay, after the caller's buffer is gone, so the closure owns
  // its bytes. The result is shared for the same reason: a reference to a local would dangle by
  // then.
  std::vector<std::uint8_t> copy(data.begin(), data.end());
  const auto ok = std::make_shared<bool>(false);
  input([this, address, copy, ok]() mutable {
    *ok = access(address, copy.data(), copy.size(), true);
  });
  // Comes after the write has been applied, since it is the write that may have left a reset
  // pending.
  take_reset_request();
  return *ok;
}

void ImageTarget::take_reset_request() {
  if (cpu_.reset_pending()) {
    cpu_.system_reset();
  }
}

std::string ImageTarget::memory_map() {
  return map_.xml();
}

bool ImageTarget::flash_erase(std::uint32_t address, std::uint32_t length) {
  // Whole pages only: 0x800 bytes from a page's start pass, 0x400 bytes or a start in mid-page are
  // refused before anything changes.
  if (!map_.erasable(address, length)) {
    return false;
  }
  // Erased flash reads as all ones, the state flash_write() looks for. The bytes go straight to
  // the core because access() refuses writes to flash.
  const std::vector<std::uint8_t> erased(length, 0xFF);
  return cpu_.write_memory(address, erased.data(), length);
}

bool ImageTarget::flash_write(std::uint32_t address,
                              std::span<const std::uint8_t> data) {
  const auto n = static_cast<std::uint32_t>(data.size());
  if (!map_.in_flash(address, n)) {
    return false;
  }
  // Only erased flash takes a program.
  std::vector<std::uint8_t> now(n);
  // One byte other than 0xFF anywhere in the range refuses the whole write, with nothing
  // programmed. Writing the same range twice therefore needs an erase between, unless the first
  // data was all 0xFF.
  if (!cpu_.read_memory(address, now.data(), n) ||
      std::any_of(now.begin(), now.end(),
                  [](std::uint8_t b) { return b != 0xFF; })) {
    return false;
  }
  // An empty write within flash succeeds without a write to the core.
  return n == 0 || cpu_.write_memory(address, data.data(), n);
}

bool ImageTarget::insert_break(BreakKind kind, std::uint32_t address,
                               std::uint32_t length) {
  // The FPB compares code addresses: a breakpoint needs code under it.
  const bool code = kind == BreakKind::Software || kind == BreakKind::Hardware;
  // Bit 0 is the Thumb bit, not part of the address, and 2 bytes is the shortest Thumb
  // instruction. Code in SRAM or at the boot alias is refused, as in_flash() counts from the flash
  // base.
  if (code && !map_.in_flash(address & ~1U, 2)) {
    return false;
  }
  switch (kind) {
  case BreakKind::Software:
    // Not written into flash: the core checks every instruction instead.
    software_.insert(address & ~1U);
    cpu_.set_breakpoint(address);
    return true;
  case BreakKind::Hardware:
    // With all six in use, inserting one of those six again still succeeds; a seventh address is
    // refused. Software breakpoints do not count towards this limit.
    if (hardware_.size() >= kHardwareBreakpoints &&
        hardware_.count(address & ~1U) == 0) {
      return false;
    }
    hardware_.insert(address & ~1U);
    cpu_.set_breakpoint(address);
    return true;
  case BreakKind::WriteWatch:
  case BreakKind::ReadWatch:
  case BreakKind::AccessWatch: {
    const CortexM::WatchKind k = watch_kind(kind);
    // A watchpoint is known by address, length and kind together: the same address watched for
    // reads and for writes takes two of the four places.
    if (watches_.size() >= kWatchpoints &&
        watches_.count({address, length, k}) == 0) {
      return false;
    }
    watches_.insert({address, length, k});
    cpu_.set_watchpoint(address, length, k);
    return true;
  }
  }
  return false;
}

bool ImageTarget::remove_break(BreakKind kind, std::uint32_t address,
                               std::uint32_t length) {
  const std::uint32_t a = address & ~1U;
  switch (kind) {
  case BreakKind::Software:
  case BreakKind::Hardware: {
    auto &set = kind == BreakKind::Software ? software_ : hardware_;
    // Removing a breakpoint that was not inserted as this kind fails and leaves the core as it
    // was.
    if (set.erase(a) == 0) {
      return false;
    }
    // Both kinds use the same breakpoint call of the core, so it is cleared when neither set holds
    // the address any more. Clearing it sooner would silence the other kind.
    if (software_.count(a) == 0 && hardware_.count(a) == 0) {
      cpu_.clear_breakpoint(a);
    }
    return true;
  }
  case BreakKind::WriteWatch:
  case BreakKind::ReadWatch:
  case BreakKind::AccessWatch: {
    const CortexM::WatchKind k = watch_kind(kind);
    // All three values must match those of the insertion; another length or kind finds nothing to
    // remove.
    if (watches_.erase({address, length, k}) == 0) {
      return false;
    }
    cpu_.clear_watchpoint(address, length, k);
    return true;
  }
  }
  return false;
}

// Keeps the end in `end_`, which makes later calls of resume() and reverse() answer with an exit
// and lets finish_session() throw it again. Faults and bus errors are told as signals, so GDB
// still sees a halted core to look at; the other ends are told as exits.
StopEvent ImageTarget::ended(const RunEnded &e) {
  end_ = e;
  StopEvent stop;
  stop.message = "veltrano-sim: " + std::string(stop_reason_name(e.reason)) +
                 " (" + e.detail + ")\n";
  switch (e.reason) {
  case StopReason::ScriptDone:
  case StopReason::TimeLimit:
    stop.cause = StopEvent::Cause::Exited;
    stop.exit_code = 0;
    return stop;
  case StopReason::BusError:
    stop.signal = kSigBus;
    return stop; // halted where it happened: the core can be looked at
  case StopReason::ErrorHandler:
    stop.signal = kSigAbrt;
    return stop;
  case StopReason::FaultHandler:
  case StopReason::DefaultHandler:
    stop.signal = kSigSegv;
    return stop;
  case StopReason::StuckHandler:
    stop.signal = kSigXcpu;
    return stop;
  case StopReason::SemihostingExit:
    stop.cause = StopEvent::Cause::Exited;
    stop.exit_code = e.exit_status;
    return stop;
  // An end without a case of its own is told as a failed exit.
  default:
    stop.cause = StopEvent::Cause::Exited;
    stop.exit_code = 1;
    return stop;
  }
}

// Runs inside the core's run, so it returns early on most calls and asks the debugger after 10 ms
// of wall time at the soonest. `halt_requested_` must be set, as it is during resume().
// `interrupted_` keeps the answer, by which stop_for() tells SIGINT from SIGTRAP.
bool ImageTarget::debugger_asks_halt() {
  const auto now = std::chrono::steady_clock::now();
  if (now - last_poll_ < kWallPollPeriod) {
    return false;
  }
  last_poll_ = now;
  interrupted_ = (*halt_requested_)();
  return interrupted_;
}

StopEvent ImageTarget::resume(bool step,
                              const std::function<bool()> &halt_requested) {
  if (end_) {
    // The run is over: a fault stays where it stopped.
    return StopEvent::exited(1);
  }
  if (on_resume_) {
    on_resume_();
  }
  // Points at the caller's function, which is good for this call; it is set back to null before
  // returning.
  halt_requested_ = &halt_requested;
  interrupted_ = false;
  last_poll_ = std::chrono::steady_clock::now();
  // In force until run_on() has replayed the recorded inputs; run_on() then installs a poll that
  // also checks whether a snapshot is due.
  if (!step) {
    cpu_.set_halt_poll([this] { return debugger_asks_halt(); });
  }
  StopEvent stop;
  try {
    record_history();
    CortexM::Halt h = step ? step_one() : run_on();
    // A semihosting call is served and the core goes on.
    while (h == CortexM::Halt::Breakpoint && semihosting_ != nullptr &&
           semihosting_->serve()) {
      h = step ? CortexM::Halt::Step : run_on();
    }
    stop = stop_for(h);
  } catch (const RunEnded &e) {
    // A run that ends unwinds to here by exception from wherever it happened, and still passes
    // through the clearing below.
    stop = ended(e);
  }
  // The poll goes first, since it reads through the pointer cleared after it.
  cpu_.set_halt_poll({});
  halt_requested_ = nullptr;
  return stop;
}

StopEvent ImageTarget::stop_for(CortexM::Halt h) {
  StopEvent stop;
  {
    cpu_.catch_up();
    history_.note_position();
    // Told once: a fork made by a register or memory write waits here for the next stop, then is
    // forgotten.
    stop.message = fork_note_;
    fork_note_.clear();
    const std::uint32_t pc = cpu_.pc() & ~1U;
    switch (h) {
    case CortexM::Halt::Breakpoint:
      if (cpu_.at_bkpt()) {
        break; // a BKPT instruction of the firmware's: SIGTRAP on it
      }
      // Where both kinds sit on one address, the stop is told as the software one.
      stop.cause = software_.count(pc) != 0 ? StopEvent::Cause::SoftwareBreak
                                            : StopEvent::Cause::HardwareBreak;
      break;
    case CortexM::Halt::Reset:
      stop.message = "veltrano-sim: system reset, the core halted at its "
                     "reset vector (DEMCR VC_CORERESET)\n";
      break;
    case CortexM::Halt::Watch:
      stop.cause = StopEvent::Cause::Watch;
      stop.address = cpu_.watch_hit();
      stop.watch = break_kind(cpu_.watch_hit_kind());
      break;
    case CortexM::Halt::Requested:
      // A halt that did not come from the debugger's interrupt keeps SIGTRAP.
      stop.signal = interrupted_ ? kSigInt : kSigTrap;
      break;
    case CortexM::Halt::Step:
      break;
    }
  }
  return stop;
}

std::string ImageTarget::monitor(std::string_view command) {
  const std::vector<std::string> words = words_of(command);
  std::string text;
  // The order decides who answers: the probe's own commands, then time travel, then `press`, and
  // the bench's monitor for whatever is left, unknown words included.
  if (probe_monitor(command, text)) {
    record_history(); // a reset starts the history again
    return text;
  }
  bool handled = false;
  text = time_travel_monitor(words, handled);
  if (handled) {
    return text;
  }
  if (!words.empty() && words[0] == "press") {
    // An input: journaled, replayed when the history is.
    const std::string cmd(command);
    // The reply and a copy of the command live in the closure, because a replay may run it after
    // this call has returned.
    const auto said = std::make_shared<std::string>();
    input([this, cmd, said] { *said = monitor_.run(cmd); });
    text = *said + fork_note_;
    fork_note_.clear();
    return text;
  }
  text = monitor_.run(command);
  if (words.empty() || words[0] == "help") {
    text += "  reset [halt|init|run]           system reset: the chip's "
            "models and the core\n"
            "  halt                            where the halted core is\n"
            "  step-interrupts [on|off]        whether steps take pending "
            "interrupts (off)\n"
            "  cycles                          the core's cycles (DWT's "
            "count)\n";
    text +=
        "  snapshot NAME                   save the whole bench as NAME\n"
        "  restore NAME                    go back (or on) to snapshot NAME\n"
        "  goto TIME                       go to bench time TIME (2.5s, "
        "250ms), "
        "back or on\n";
  }
  return text;
}

// Both forms reset the core and leave it halted; `halt` changes the wording of the reply, and the
// next continue is what sets the core going.
std::string ImageTarget::reset_core(bool halt) {
  cpu_.system_reset();
  char text[160];
  std::snprintf(text, sizeof text,
                "system reset: the core %s its reset vector, PC 0x%08x "
                "(%s)\n",
                halt ? "halted at" : "runs at the next continue from",
                static_cast<unsigned>(cpu_.pc() & ~1U),
                describe_image_address(cpu_.image(), cpu_.pc() & ~1U).c_str());
  return text;
}

bool ImageTarget::probe_monitor(std::string_view command, std::string &reply) {
  if (command == "reset" || command == "reset run") {
    reply = reset_core(false);
    return true;
  }
  if (command == "reset halt" || command == "reset init") {
    reply = reset_core(true);
    return true;
  }
  char text[160];
  if (command == "halt") {
    std::snprintf(
        text, sizeof text, "target halted at PC 0x%08x (%s)\n",
        static_cast<unsigned>(cpu_.pc() & ~1U),
        describe_image_address(cpu_.image(), cpu_.pc() & ~1U).c_str());
    reply = text;
    return true;
  }
  if (command == "cycles") {
    std::snprintf(text, sizeof text, "core cycles %llu\n",
                  static_cast<unsigned long long>(cpu_.clock_cycles()));
    reply = text;
    return true;
  }
  // The name is 15 characters long, so the argument keeps its leading space: " on". With no
  // argument the setting is reported unchanged.
  if (command.substr(0, 15) == "step-interrupts") {
    const std::string_view arg = command.substr(15);
    if (arg == " on" || arg == " off") {
      cpu_.set_step_takes_interrupts(arg == " on");
    } else if (!arg.empty()) {
      reply = "step-interrupts: on or off, not" + std::string(arg) + "\n";
      return true;
    }
    reply = std::string("steps ") +
            (cpu_.step_takes_interrupts() ? "take pending interrupts"
                                          : "keep interrupts pending") +
            "\n";
    return true;
  }
  return false;
}

void ImageTarget::attach() {
  bench_.chip.debug.set_debugger_attached(true);
  detached_ = false;
}

// The core must run on without stopping for anyone, so the breakpoints are cleared in the core
// while the sets still list them, and the sets emptied after. `detached_` keeps record_history()
// from starting a new history until the next attach().
void ImageTarget::detach() {
  bench_.chip.debug.set_debugger_attached(false);
  detached_ = true;
  history_.stop();
  for (std::uint32_t a : software_) {
    cpu_.clear_breakpoint(a);
  }
  for (std::uint32_t a : hardware_) {
    cpu_.clear_breakpoint(a);
  }
  for (const auto &[a, l, k] : watches_) {
    cpu_.clear_watchpoint(a, l, k);
  }
  software_.clear();
  hardware_.clear();
  watches_.clear();
  // Called here as in resume(), because the core goes on after this without a resume().
  if (on_resume_) {
    on_resume_();
  }
}

// Just marks the kill; finish_session() does the stopping once the session is over.
void ImageTarget::kill() {
  bench_.chip.debug.set_debugger_attached(false);
  killed_ = true;
}

// An end the debugger already saw comes before a kill, so a run that failed and was then killed is
// reported by its failure. After a plain detach it does nothing and the run goes on.
void ImageTarget::finish_session() {
  if (end_) {
    throw *end_;
  }
  if (killed_) {
    bench_.machine().stop(StopReason::DebuggerKill, "killed by the debugger");
  }
}

} // namespace sim::gdb
