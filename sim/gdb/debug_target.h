// What the debugger server needs of a core: registers, memory, breakpoints
// and a way to run it. The emulated image implements it; the protocol's
// tests use a small fake.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace sim::gdb {

enum class BreakKind { Software, Hardware, WriteWatch, ReadWatch, AccessWatch };

// Why the core stopped, as the stop reply tells it.
struct StopEvent {
  enum class Cause {
    Signal,        // a step ended, or a halt was asked (SIGINT)
    SoftwareBreak, // hit a Z0 breakpoint
    HardwareBreak, // hit a Z1 breakpoint
    Watch,         // an access hit the Z2, Z3 or Z4 watchpoint at `address`
    Exited,        // the run is over, `exit_code` is its status
    HistoryStart,  // going back, the start of the recorded history
  };
  Cause cause = Cause::Signal;
  int signal = 5; // SIGTRAP unless said otherwise
  std::uint32_t address = 0;
  BreakKind watch = BreakKind::WriteWatch; // which kind of watchpoint
  int exit_code = 0;
  std::string message; // printed by GDB before it reports the stop

  static StopEvent exited(int code) {
    StopEvent stop;
    stop.cause = Cause::Exited;
    stop.exit_code = code;
    return stop;
  }
};

// GDB's own signal numbers (its remote protocol's), not the host's: Linux
// gives SIGBUS 7, which GDB reads as SIGEMT.
constexpr int kSigInt = 2;
constexpr int kSigTrap = 5;
constexpr int kSigAbrt = 6;
constexpr int kSigBus = 10;
constexpr int kSigSegv = 11;

class DebugTarget {
public:
  virtual ~DebugTarget() = default;
  // Registers by their number in the target description.
  virtual bool read_register(int n, std::uint64_t &value) = 0;
  virtual bool write_register(int n, std::uint64_t value) = 0;
  // Memory as the debugger sees it: reads have no side effect on models.
  virtual bool read_memory(std::uint32_t address,
                           std::span<std::uint8_t> out) = 0;
  virtual bool write_memory(std::uint32_t address,
                            std::span<const std::uint8_t> data) = 0;
  virtual bool insert_break(BreakKind kind, std::uint32_t address,
                            std::uint32_t length) = 0;
  virtual bool remove_break(BreakKind kind, std::uint32_t address,
                            std::uint32_t length) = 0;
  // Runs one instruction, or until a stop; while it runs it polls
  // `halt_requested` now and then and stops (SIGINT) when it says so.
  virtual StopEvent resume(bool step,
                           const std::function<bool()> &halt_requested) = 0;
  // Runs backwards one instruction, or to the previous stop a breakpoint
  // or watchpoint would have made; a core without a history cannot.
  virtual bool can_reverse() const {
    return false;
  }
  virtual StopEvent reverse(bool step,
                            const std::function<bool()> &halt_requested) {
    (void)step;
    (void)halt_requested;
    StopEvent e;
    e.cause = StopEvent::Cause::HistoryStart;
    return e;
  }
  // A `monitor` command; the text GDB prints.
  virtual std::string monitor(std::string_view command) = 0;
  // A debugger connected (several may come, one after the other).
  virtual void attach() {}
  // The debugger leaves: the core runs on as if none had been attached.
  virtual void detach() = 0;
  // The debugger ends the run.
  virtual void kill() = 0;
  // GDB's memory-map document (flash with its page size, RAM); empty when
  // the target has none to give.
  virtual std::string memory_map() {
    return {};
  }
  // Flash programming as `load` does it once a map names flash: erase whole
  // pages, write into erased pages, then done.
  virtual bool flash_erase(std::uint32_t address, std::uint32_t length) {
    (void)address;
    (void)length;
    return false;
  }
  virtual bool flash_write(std::uint32_t address,
                           std::span<const std::uint8_t> data) {
    (void)address;
    (void)data;
    return false;
  }
  virtual bool flash_done() {
    return true;
  }
};

} // namespace sim::gdb
