// A small core for the debugger protocol's tests: 4 KiB of memory full of
// Thumb NOPs, a PC that moves 2 bytes per instruction and an instruction
// at 0x100 that stores a counter to 0x800 (the watchpoint's prey).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gdb/debug_target.h"
#include "gdb/target_description.h"

namespace testing_gdb {

using sim::gdb::BreakKind;
using sim::gdb::StopEvent;

// Implements the debug target interface on plain containers, which a test can set up and inspect
// through the public fields. Nothing is decoded: resume moves the PC on and treats the address
// kStore as the storing instruction. insert_break and remove_break edit the set that resume
// searches after each instruction. The PC, the counter and the instruction tally outlive a resume,
// so the next one goes on where the last stopped.
class FakeCore : public sim::gdb::DebugTarget {
public:
  static constexpr std::uint32_t kStore = 0x100;
  static constexpr std::uint32_t kWatched = 0x800;

  FakeCore() {
    // Thumb halfwords are stored low byte first, so bf00 lies in memory as 00, BF.
    for (std::size_t i = 0; i < memory.size(); i += 2) {
      memory[i] = 0x00; // bf00: nop
      memory[i + 1] = 0xBF;
    }
    regs[sim::gdb::reg::kPc] = 0x80;
    regs[sim::gdb::reg::kSp] = 0x1000;
    regs[sim::gdb::reg::kMsp] = 0x1000; // thread mode on the main stack
    regs[sim::gdb::reg::kXpsr] = 0x01000000;
    regs[sim::gdb::reg::kD0] = 0x400000003F800000ULL; // s0 = 1, s1 = 2
  }

  static StopEvent stop(StopEvent::Cause cause, int signal = sim::gdb::kSigTrap,
                        std::uint32_t address = 0) {
    StopEvent e;
    e.cause = cause;
    e.signal = signal;
    e.address = address;
    return e;
  }

  bool read_register(int n, std::uint64_t &v) override {
    // n indexes the array directly, so it has to lie between 0 and kCount - 1.
    v = regs[static_cast<std::size_t>(n)];
    return true;
  }
  bool write_register(int n, std::uint64_t v) override {
    regs[static_cast<std::size_t>(n)] = v;
    return true;
  }
  bool read_memory(std::uint32_t a, std::span<std::uint8_t> out) override {
    // The first test keeps the subtraction from wrapping. Four bytes at 0xFFE are refused, as only
    // 2 are left; no bytes at 0x1000 are accepted.
    if (a > memory.size() || out.size() > memory.size() - a) {
      return false;
    }
    std::copy_n(memory.begin() + a, out.size(), out.begin());
    return true;
  }
  bool write_memory(std::uint32_t a,
                    std::span<const std::uint8_t> data) override {
    if (a > memory.size() || data.size() > memory.size() - a) {
      return false;
    }
    std::copy(data.begin(), data.end(), memory.begin() + a);
    return true;
  }
  bool insert_break(BreakKind k, std::uint32_t a, std::uint32_t) override {
    // A repeated insert succeeds but is kept once, so a single remove clears it and a second
    // remove reports false.
    breaks.insert({k, a});
    return true;
  }
  bool remove_break(BreakKind k, std::uint32_t a, std::uint32_t) override {
    return breaks.erase({k, a}) == 1;
  }
  StopEvent resume(bool step,
                   const std::function<bool()> &halt_requested) override {
    ++resumes;
    for (;;) {
      std::uint64_t &pc = regs[sim::gdb::reg::kPc];
      // Taken before the PC moves: the store belongs to the instruction being left, so a watch
      // stop shows the PC at 0x102.
      const bool stores = pc == kStore;
      pc = (pc + 2) % memory.size();
      ++executed;
      if (stores) {
        // counter = *kWatched + 1: a read, then a write
        ++counter;
        std::memcpy(&memory[kWatched], &counter, 4);
        // One stop names one kind, the first set in this order, even when several watch the
        // address.
        for (BreakKind k : {BreakKind::ReadWatch, BreakKind::AccessWatch,
                            BreakKind::WriteWatch}) {
          if (breaks.count({k, kWatched}) != 0) {
            StopEvent e =
                stop(StopEvent::Cause::Watch, sim::gdb::kSigTrap, kWatched);
            e.watch = k;
            return e;
          }
        }
      }
      const auto at = static_cast<std::uint32_t>(pc);
      // Looked up after the move, so a resume from a breakpoint's own address gets past it. This
      // also comes before the step test: a step onto a breakpoint reports the breakpoint.
      if (breaks.count({BreakKind::Software, at}) != 0) {
        return stop(StopEvent::Cause::SoftwareBreak);
      }
      if (breaks.count({BreakKind::Hardware, at}) != 0) {
        return stop(StopEvent::Cause::HardwareBreak);
      }
      if (step) {
        return {};
      }
      // The tally runs across resumes, so once the limit is reached, each later resume that gets
      // this far exits after one instruction.
      if (executed >= exit_after) {
        return stop(StopEvent::Cause::Exited, 0);
      }
      if (halt_requested()) {
        return stop(StopEvent::Cause::Signal, sim::gdb::kSigInt);
      }
    }
  }
  std::string monitor(std::string_view command) override {
    monitor_log.emplace_back(command);
    if (command == "time") {
      return "bench time 0.001000 s\n";
    }
    return "";
  }
  void detach() override {
    detached = true;
  }
  void kill() override {
    killed = true;
  }

  std::array<std::uint64_t, sim::gdb::reg::kCount> regs{};
  std::array<std::uint8_t, 0x1000> memory{};
  std::set<std::pair<BreakKind, std::uint32_t>> breaks;
  std::vector<std::string> monitor_log;
  std::uint32_t counter = 0;
  std::uint64_t executed = 0;
  std::uint64_t exit_after = ~std::uint64_t{0};
  int resumes = 0;
  bool detached = false;
  bool killed = false;
};

} // namespace testing_gdb
