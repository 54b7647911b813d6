// The emulated image as the debugger's core: its registers and memory, the
// bench's peripherals read without side effects, breakpoints and
// watchpoints, and the bench's clock standing still while it is halted.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "bench/bench.h"
#include "cpu/cortex_m.h"
#include "cpu/execution_history.h"
#include "cpu/semihosting.h"
#include "gdb/bench_monitor.h"
#include "gdb/debug_target.h"
#include "gdb/memory_map.h"

namespace sim::gdb {

class ImageTarget : public DebugTarget {
public:
  ImageTarget(Bench &bench, CortexM &cpu);

  bool read_register(int n, std::uint64_t &value) override;
  bool write_register(int n, std::uint64_t value) override;
  bool read_memory(std::uint32_t address, std::span<std::uint8_t> out) override;
  bool write_memory(std::uint32_t address,
                    std::span<const std::uint8_t> data) override;
  bool insert_break(BreakKind kind, std::uint32_t address,
                    std::uint32_t length) override;
  bool remove_break(BreakKind kind, std::uint32_t address,
                    std::uint32_t length) override;
  StopEvent resume(bool step,
                   const std::function<bool()> &halt_requested) override;
  // Backwards through the recorded history (reverse.cpp).
  bool can_reverse() const override {
    return true;
  }
  StopEvent reverse(bool step,
                    const std::function<bool()> &halt_requested) override;
  ExecutionHistory &history() {
    return history_;
  }
  std::string monitor(std::string_view command) override;
  void attach() override;
  void detach() override;
  void kill() override;
  std::string memory_map() override;
  bool flash_erase(std::uint32_t address, std::uint32_t length) override;
  bool flash_write(std::uint32_t address,
                   std::span<const std::uint8_t> data) override;

  // --semihosting: BKPT 0xAB served, the core going on.
  void set_semihosting(Semihosting *semihosting) {
    semihosting_ = semihosting;
  }

  // Called before the core runs again (a real-time pacer starts afresh).
  void on_resume(std::function<void()> hook) {
    on_resume_ = std::move(hook);
  }
  // After the session: the run's end if the debugger saw it, or the kill.
  void finish_session();

  // The comparators of the Cortex-M4's FPB and DWT.
  static constexpr std::size_t kHardwareBreakpoints = 6;
  static constexpr std::size_t kWatchpoints = 4;
  // Wall time between two looks at the socket for the debugger's
  // interrupt while the core runs.
  static constexpr std::chrono::milliseconds kWallPollPeriod{10};

private:
  bool access(std::uint32_t address, std::uint8_t *bytes, std::size_t n,
              bool write);
  StopEvent ended(const RunEnded &e);
  // The history starts at the debugger's first command.
  void record_history();
  // One instruction, or on to a stop, the recorded inputs replayed.
  CortexM::Halt step_one();
  CortexM::Halt run_on();
  StopEvent stop_for(CortexM::Halt h);
  // While the core runs: whether the debugger asked for a halt, its
  // socket looked at once every kWallPollPeriod of wall time.
  bool debugger_asks_halt();
  // An input from the debugger: journaled; said at the next stop if it
  // forked the history.
  void input(std::function<void()> apply);
  std::string time_travel_monitor(const std::vector<std::string> &words,
                                  bool &handled);
  StopEvent reverse_continue(const std::function<bool()> &halt_requested);
  // The probe's own monitor commands (reset, halt, step-interrupts,
  // cycles); false if `command` is none of them.
  bool probe_monitor(std::string_view command, std::string &reply);
  std::string reset_core(bool halt);
  // A debugger's write to AIRCR asked for a reset: done while halted.
  void take_reset_request();

  Bench &bench_;
  CortexM &cpu_;
  BenchMonitor monitor_;
  MemoryMap map_;
  Semihosting *semihosting_ = nullptr;
  const std::function<bool()> *halt_requested_ = nullptr;
  std::chrono::steady_clock::time_point last_poll_{};
  bool interrupted_ = false;
  std::set<std::uint32_t> software_, hardware_;
  std::set<std::tuple<std::uint32_t, std::uint32_t, CortexM::WatchKind>>
      watches_;
  std::optional<RunEnded> end_;
  bool killed_ = false;
  std::function<void()> on_resume_;
  ExecutionHistory history_;
  bool detached_ = false;
  bool no_history_ = false;
  std::string fork_note_;
  std::map<std::string, BenchSnapshot> named_;
};

} // namespace sim::gdb
