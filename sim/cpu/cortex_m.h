// The flashed image on an emulated Cortex-M4F (Unicorn 2.1): flash and SRAM
// as host arrays, every peripheral and system-control access on the
// machine's bus with its width, exceptions entered and returned by the
// host through the machine's exception model, and the core clock advanced
// by the cycle model of the instructions executed.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/machine.h"
#include "core/system_control.h"
#include "cpu/cpu_figures.h"
#include "cpu/cycle_model.h"
#include "cpu/cycle_profile.h"
#include "cpu/elf_image.h"
#include "cpu/exception_frame.h"

struct uc_struct;
struct uc_context;

namespace sim {

class StateArchive;

// Core registers as GDB numbers them (r0-r12, sp, lr, pc, xpsr).
enum class CoreReg : int {
  R0 = 0,
  SP = 13,
  LR = 14,
  PC = 15,
  XPSR = 16,
  MSP,
  PSP,
  PRIMASK,
  CONTROL,
  FPSCR,
  S0, // S0..S31 follow
  BASEPRI = S0 + 32,
  FAULTMASK,
};

class CortexM {
public:
  CortexM(Machine &machine, const SystemControl &scs, const ElfImage &image);
  ~CortexM();
  CortexM(const CortexM &) = delete;
  CortexM &operator=(const CortexM &) = delete;

  // Power-on reset: flash as programmed, SRAM filled with a pattern (the C
  // run-time copies .data and clears .bss), SP and PC from the vectors.
  void reset();
  // Off the bench until the next reset: the host build runs instead.
  void release();

  // Reset: a system reset with DEMCR's reset catch set, the core halted at
  // its reset vector.
  enum class Halt { Requested, Breakpoint, Step, Watch, Reset };
  // Runs until the run ends (RunEnded, thrown here, outside the emulator)
  // or the core halts (a request, a breakpoint).
  Halt run();
  // Executes one instruction (an exception due is entered first).
  Halt step();
  // Runs until `count` instructions have been executed since the reset
  // (Halt::Step there; at once if already there). With `stop_at_breaks`,
  // a breakpoint or watchpoint on the way halts it first (Halt::Breakpoint,
  // Halt::Watch); without, they are run past. At the first block boundary
  // at or after core time `until` it halts too (Halt::Requested).
  Halt run_to(std::uint64_t count, bool stop_at_breaks = false,
              Time until = kNever);
  // Runs to the first block boundary at or after core time `t`, past
  // breakpoints and watchpoints.
  Halt run_until(Time t);
  // The breakpoint under the PC does not stop the core when it resumes
  // (as a debugger steps off one).
  void resume_over_breakpoint() {
    const std::uint32_t at = pc() & ~1U;
    if (std::any_of(breakpoints_.begin(), breakpoints_.end(),
                    [&](const Breakpoint &b) { return b.address == at; })) {
      stepping_over_ = at;
    }
  }
  // Resets since the core was made (a snapshot is of one of them).
  std::uint64_t resets() const {
    return resets_;
  }
  // The core's own clock (the bench's catches up with it when halted).
  Time core_time() const {
    return ps_ / 1000U;
  }
  // While it runs, the core asks `poll` every kBlocksPerPoll blocks whether
  // to halt (a debugger's interrupt): no event on the bench's timeline, so
  // a run under a debugger goes exactly as without one.
  void set_halt_poll(std::function<bool()> poll) {
    halt_poll_ = std::move(poll);
    blocks_since_poll_ = 0;
  }
  static constexpr std::uint32_t kBlocksPerPoll = 4096;
  // From a hook or an event: halt at the next instruction boundary.
  void request_halt() {
    halt_requested_ = true;
  }
  void set_breakpoint(std::uint32_t address);
  void clear_breakpoint(std::uint32_t address);
  // An access of `kind` that touches [address, address + length) halts the
  // core after the instruction that made it (Halt::Watch).
  enum class WatchKind { Write, Read, Access };
  void set_watchpoint(std::uint32_t address, std::uint32_t length,
                      WatchKind kind = WatchKind::Write);
  void clear_watchpoint(std::uint32_t address, std::uint32_t length,
                        WatchKind kind = WatchKind::Write);
  // ---- debug support: BKPT, system reset, steps, the cycle counter
  // The last Halt::Breakpoint was a BKPT instruction, the PC on it.
  bool at_bkpt() const {
    return at_bkpt_;
  }
  std::uint8_t bkpt_immediate() const;
  // Past the BKPT the core stopped on (semihosting served it).
  void skip_bkpt();
  // AIRCR SYSRESETREQ: taken at the next instruction boundary of a run or a
  // step, or at once by system_reset() while halted.
  void request_system_reset();
  bool reset_pending() const {
    return reset_pending_;
  }
  // The chip's models and the core reset; flash and SRAM keep what they
  // hold; bench time, the figures and the counts go on.
  void system_reset();
  // Steps take pending interrupts (true) or keep them pending (false, the
  // default, as a probe masks them while it steps).
  void set_step_takes_interrupts(bool on) {
    step_takes_interrupts_ = on;
  }
  bool step_takes_interrupts() const {
    return step_takes_interrupts_;
  }
  // The core's cycles since power-up, executed and waited, to the access
  // being made: what DWT's cycle counter counts.
  std::uint64_t clock_cycles() const;
  // ----

  // Where the cycles go, from now on (--profile); null: not counted.
  void set_profile(CycleProfile *profile) {
    profile_ = profile;
  }
  // The address the last Halt::Watch was for.
  std::uint32_t watch_hit() const {
    return watch_address_;
  }
  WatchKind watch_hit_kind() const {
    return watch_kind_;
  }
  // Halted: the bench's clock brought to the core's (events due before it
  // fire), so that the bench stands where the core stands.
  void catch_up();

  std::uint32_t reg(CoreReg r) const;
  void set_reg(CoreReg r, std::uint32_t value);
  std::uint32_t pc() const {
    return reg(CoreReg::PC);
  }
  // Memory as the debugger sees it (flash, SRAM; no peripheral side
  // effects). False where neither holds the range.
  bool read_memory(std::uint32_t address, void *out, std::uint32_t n) const;
  bool write_memory(std::uint32_t address, const void *in, std::uint32_t n);

  // The core's own memory (for the bench's view of the firmware).
  const std::uint8_t *sram() const {
    return sram_.data();
  }
  const ElfImage &image() const {
    return image_;
  }

  // The stack's peak is read from the power-on pattern that pushes left.
  const CpuFigures &figures() const {
    scan_stack();
    return figures_;
  }
  // Halted: saves or restores the core (registers, FP and exception state
  // as the emulator keeps them, SRAM, flash if it differs from the image,
  // the clock and the counts, the figures). A snapshot restores into the
  // core that took it, before its next reset. Not the profile.
  void archive_state(StateArchive &a);
  std::uint64_t instructions() const {
    return instructions_;
  }
  std::uint64_t cycles() const {
    return cycles_;
  }
  // SRAM accesses that took Unicorn's MMIO path: SRAM is plain memory but
  // while a watchpoint is set.
  std::uint64_t sram_accesses() const {
    return sram_accesses_;
  }

private:
  // Hooks (static trampolines in the .cpp call these).
  friend struct CortexMHooks;
  void on_block(std::uint32_t address, std::uint32_t size);
  void on_interrupt(std::uint32_t intno);
  std::uint64_t on_peripheral_read(std::uint32_t address, unsigned size);
  // One peripheral access at its place in its block: the bench brought to
  // that time, the machine's call, then the watchpoints.
  template <typename Access>
  void peripheral_access(std::uint32_t address, unsigned size, bool write,
                         Access &&access);
  void on_peripheral_write(std::uint32_t address, unsigned size,
                           std::uint64_t value);
  std::uint64_t on_sram_read(std::uint32_t offset, unsigned size);
  void on_sram_write(std::uint32_t offset, unsigned size, std::uint64_t value);
  void on_bad_access(int type, std::uint32_t address, int size);
  void on_code(std::uint32_t address);
  void on_alignment_check(std::uint32_t address);
  void on_breakpoint(std::uint32_t address);

  // Runs `f`; a C++ exception is kept and the emulator stopped, so that it
  // never unwinds through Unicorn's frames.
  template <typename F> void guarded(F &&f);
  void rethrow_failure();

  // Time of the current block's data access to `address`, in picoseconds.
  std::uint64_t access_time(std::uint32_t address, bool write);
  // Which of the current block's accesses reaches `address`: the first not
  // yet placed whose address, from the registers now, is that one.
  std::size_t locate_access(std::uint32_t address, bool write);
  std::uint32_t access_pc() const;
  void sync_machine(std::uint64_t at_ps);
  void after_machine_call(std::uint64_t at_ps);
  void refresh_clock();
  void refresh_next_due();
  bool take_exception(std::uint32_t return_pc);
  void return_from_exception(std::uint32_t exc_return);
  std::uint32_t vector_of(int exception) const;
  bool spinning(std::uint32_t address);
  void idle();
  [[noreturn]] void bus_fault(const char *what, std::uint32_t address);

  void write_word(std::uint32_t address, std::uint32_t value, const char *what);
  std::uint32_t read_word(std::uint32_t address, const char *what) const;
  std::uint32_t read_reg(int uc_reg) const;
  void write_reg(int uc_reg, std::uint32_t value);

  Machine &machine_;
  const SystemControl &scs_;
  const ElfImage &image_;
  uc_struct *uc_ = nullptr;
  std::vector<std::uint8_t> flash_;
  std::vector<std::uint8_t> sram_;
  std::uint32_t flash_base_, sram_base_;
  // Symbols the stop checks use.
  std::uint32_t default_handler_ = 0;
  std::uint32_t reset_handler_ = 0, reset_handler_end_ = 0;
  std::uint32_t stack_bottom_ = 0, stack_top_ = 0;

  // Translated blocks' costs, by address: what every execution needs in
  // one small slot (a block runs millions of times), its accesses' places
  // in the full cost.
  struct BlockSlot {
    std::uint16_t size = 0; // 0: not yet costed
    std::uint16_t cycles = 0;
    std::uint16_t instructions = 0;
    bool masks = false;
    bool fp = false; // holds a floating-point instruction
    bool stores = false;
    std::uint32_t cost = 0; // index in blocks_
  };
  std::vector<BlockSlot> flash_blocks_;
  std::unordered_map<std::uint32_t, BlockSlot> other_blocks_;
  std::vector<BlockCost> blocks_;
  const BlockCost *current_ = nullptr;
  std::uint32_t access_index_ = 0;
  // The last block held a CPS or MSR: PRIMASK is read before the next.
  bool primask_stale_ = true;
  void refresh_primask();
  void check_masked();
  // CPACR gives CP10 access: FP instructions run, else they fault (NOCP).
  bool fp_allowed() const;
  [[noreturn]] void no_coprocessor(std::uint32_t address);
  // LDRD, LDM and the like fault on an address not word aligned (the
  // emulator splits it into aligned accesses): a code hook on each such
  // instruction checks its base register (added as its block is first
  // costed; the block is translated again so that it holds the hook).
  std::vector<bool> alignment_hooked_;
  bool retranslate_ = false;
  std::uint32_t retranslate_from_ = 0, retranslate_to_ = 0;
  void hook_alignment_checks(const BlockCost &b);
  void flush_retranslated();
  // SRAM as plain memory, or through callbacks while a watchpoint is set.
  bool sram_mmio_ = false;
  void map_sram(bool fresh = false);
  void scan_stack() const;
  // The block may enable the FPU before its first FP instruction: checked
  // at the next block.
  std::uint32_t fp_check_pc_ = 0;
  std::string code_location() const;
  bool in_access_ = false; // inside a peripheral access: its PC is known
  // Inside the block hook: the block's address (Unicorn's PC may be the
  // previous block's there).
  std::uint32_t hook_pc_ = 0;
  bool block_boundary(std::uint32_t address);
  bool halt_at(std::uint32_t address);
  void fill_slot(BlockSlot &slot, std::uint32_t address, std::uint32_t size);
  // The blocks of the loop that runs now, in a small table in front of the
  // slots.
  struct RecentBlock {
    std::uint32_t address = 0;
    BlockSlot slot;
  };
  static constexpr std::size_t kRecentBlocks = 1024;
  std::array<RecentBlock, kRecentBlocks> recent_{};
  const BlockSlot &block_at(std::uint32_t address, std::uint32_t size) {
    RecentBlock &r = recent_[(address >> 1) & (kRecentBlocks - 1)];
    if (r.address == address && r.slot.size == size) {
      return r.slot;
    }
    r.address = address;
    r.slot = slot_of(address, size);
    return r.slot;
  }
  const BlockSlot &slot_of(std::uint32_t address, std::uint32_t size) {
    if (address - flash_base_ < flash_.size()) {
      BlockSlot &s = flash_blocks_[(address - flash_base_) >> 1];
      if (s.size != size) {
        fill_slot(s, address, size);
      }
      return s;
    }
    BlockSlot &s = other_blocks_[address];
    if (s.size != size) {
      fill_slot(s, address, size);
    }
    return s;
  }

  // Clock: picoseconds since power-up; executed cycles and instructions.
  // (Fields a block updates together are kept apart: updated as a pair they
  // would be read back as one wide load just after one of them was stored.)
  std::uint64_t ps_ = 0;
  std::uint64_t period_ps_ = 125000;
  std::uint64_t cycles_ = 0;
  std::uint64_t next_due_ps_ = ~std::uint64_t{0};
  std::uint64_t block_start_ps_ = 0;
  std::uint64_t instructions_ = 0;
  std::uint64_t sram_accesses_ = 0;
  std::uint32_t expected_next_ = 0; // where the last block falls through
  bool redirected_ = false;         // entry/return: no branch refill

  // Spin detection: a backward jump to the same place with nothing
  // written, no bus access, no event and no exception in between, and the
  // registers as they were.
  struct SpinWatch {
    std::uint32_t head = 0;
    std::uint64_t activity = 0;
    std::uint64_t events = 0;
    std::uint32_t repeats = 0;
    std::uint32_t misses = 0;
    std::uint32_t next_check = 0;
    bool have_regs = false;
    std::array<std::uint32_t, 16> regs{};
  };
  SpinWatch spin_;
  std::uint64_t activity_ = 0;
  std::uint32_t last_block_ = 0;

  // Exception bookkeeping for the figures.
  struct ActiveEntry {
    int exception;
    std::uint64_t cycles_at_entry;
    std::uint64_t instructions_at_entry;
    std::uint64_t nested_cycles;
    std::uint64_t nested_instructions;
  };
  std::vector<ActiveEntry> entries_;
  mutable CpuFigures figures_;

  bool halt_requested_ = false;
  bool halted_by_hook_ = false;
  Halt halt_reason_ = Halt::Requested;
  struct Breakpoint {
    std::uint32_t address;
    std::size_t hook;
  };
  std::vector<Breakpoint> breakpoints_;
  void hook_breakpoints();
  bool stepping_ = false;
  bool step_started_ = false; // the step's instruction is under way
  bool stepping_was_ = false; // the global code hook was for a step
  struct Watch {
    std::uint32_t address, length;
    WatchKind kind;
  };
  std::vector<Watch> watchpoints_;
  CycleProfile *profile_ = nullptr;
  std::function<bool()> halt_poll_;
  std::uint32_t blocks_since_poll_ = 0;
  void profile_wait(std::uint64_t ps);
  bool watch_pending_ = false; // a watched write, halt at the next boundary
  std::uint32_t watch_address_ = 0;
  WatchKind watch_kind_ = WatchKind::Write;
  std::size_t code_hook_ = 0;
  void update_code_hook();
  void check_watch(std::uint32_t address, unsigned size, bool write);
  // A halt before the instruction at `address`: the rest of the current
  // block was charged at its start and is given back.
  void refund_from(std::uint32_t address, bool block_start_too);
  bool undefined_ = false;
  std::uint32_t undefined_pc_ = 0;
  // Debug support.
  void restart(bool power_on);
  bool at_bkpt_ = false;
  bool reset_pending_ = false;
  bool running_ = false;
  bool step_takes_interrupts_ = false;
  std::uint64_t waited_cycles_ = 0;
  std::exception_ptr failure_;
  // run_to(): a block that would pass the count halts before it runs.
  static constexpr std::uint64_t kNoCountLimit = ~std::uint64_t{0};
  std::uint64_t count_limit_ = kNoCountLimit;
  std::uint64_t time_limit_ps_ = ~std::uint64_t{0};
  // The block halted before, let run once to its temporary breakpoint.
  std::uint32_t count_exempt_address_ = 0;
  std::uint64_t count_exempt_count_ = kNoCountLimit;
  bool passes_count_limit(std::uint32_t address, std::uint32_t size);
  Halt run_with_limit(std::uint64_t count);
  // Halted on a breakpoint: the instruction under it runs.
  void step_over_breakpoint();
  std::uint32_t stepping_over_ = 0; // a breakpoint not to stop at once
  // A halt inside a block: its rest starts there when the core resumes.
  std::uint32_t split_at_ = 0;
  uc_context *saved_context_ = nullptr; // the emulator's half of a snapshot
  void release_saved_context();
  std::uint64_t resets_ = 0; // snapshots belong to one reset
};

} // namespace sim
