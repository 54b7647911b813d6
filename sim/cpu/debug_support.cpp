// What a debugger needs of the emulated core: single steps, breakpoints,
// write, read and access watchpoints, halt requests and polls, and the
// cycles of a block cut short by a halt given back.
#include "cpu/cortex_m_detail.h"

#include <algorithm>
#include <vector>

namespace sim {

using namespace core_detail;

// One instruction through the core's own code hook, added for the step and
// taken away after it: Unicorn's instruction count would throw every
// translation away when the next run removes it. The translations that hold
// the first instruction are made again with the hook; a later block stops
// at its block hook before it runs.
CortexM::Halt CortexM::step() {
  at_bkpt_ = false;
  const std::uint32_t from = pc();
  refresh_next_due();
  stepping_ = true;
  step_started_ = false;
  uc_ctl_remove_cache(uc_, from, from + 2U);
  update_code_hook();
  uc_err err = UC_ERR_OK;
  do {
    halted_by_hook_ = false;
    flush_retranslated();
    running_ = true;
    err = uc_emu_start(uc_, pc() | 1U, 0, 0, 0);
    running_ = false;
    // A block stopped before it ran, to take its alignment hooks, runs anew.
  } while (retranslate_to_ != 0 && !failure_ && !halted_by_hook_ &&
           err == UC_ERR_OK);
  flush_retranslated();
  stepping_ = false;
  update_code_hook();
  uc_ctl_remove_cache(uc_, from, from + 2U);
  rethrow_failure();
  if (reset_pending_) {
    system_reset();
    return Halt::Reset;
  }
  if (err == UC_ERR_INSN_INVALID) {
    machine_.stop(StopReason::FaultHandler, "undefined instruction at PC " +
                                                hex(pc()) + " (LR " +
                                                hex(reg(CoreReg::LR)) + ")");
  }
  if (watch_pending_) {
    watch_pending_ = false;
    return Halt::Watch;
  }
  return halted_by_hook_ ? halt_reason_ : Halt::Step;
}

// A breakpoint is a code hook on its instruction alone: code elsewhere runs
// as without a debugger. Its translations are made again to hold the hook.
void CortexM::set_breakpoint(std::uint32_t address) {
  address &= ~1U;
  if (std::any_of(breakpoints_.begin(), breakpoints_.end(),
                  [&](const Breakpoint &b) { return b.address == address; })) {
    return;
  }
  Breakpoint b{address, 0};
  if (uc_ != nullptr) {
    uc_hook h;
    uc_hook_add(uc_, &h, UC_HOOK_CODE,
                reinterpret_cast<void *>(&CortexMHooks::breakpoint), this,
                address, address);
    b.hook = h;
    uc_ctl_remove_cache(uc_, address, address + 2U);
  }
  breakpoints_.push_back(b);
}

void CortexM::clear_breakpoint(std::uint32_t address) {
  address &= ~1U;
  for (auto it = breakpoints_.begin(); it != breakpoints_.end(); ++it) {
    if (it->address == address) {
      if (uc_ != nullptr && it->hook != 0) {
        uc_hook_del(uc_, it->hook);
        uc_ctl_remove_cache(uc_, address, address + 2U);
      }
      breakpoints_.erase(it);
      return;
    }
  }
}

// After a reset the engine is new: the breakpoints get their hooks again.
void CortexM::hook_breakpoints() {
  std::vector<Breakpoint> kept;
  kept.swap(breakpoints_);
  for (const Breakpoint &b : kept) {
    set_breakpoint(b.address);
  }
}

void CortexM::set_watchpoint(std::uint32_t address, std::uint32_t length,
                             WatchKind kind) {
  clear_watchpoint(address, length, kind);
  watchpoints_.push_back({address, std::max(length, 1U), kind});
  update_code_hook();
  map_sram();
}

void CortexM::clear_watchpoint(std::uint32_t address, std::uint32_t length,
                               WatchKind kind) {
  length = std::max(length, 1U);
  watchpoints_.erase(std::remove_if(watchpoints_.begin(), watchpoints_.end(),
                                    [&](const Watch &w) {
                                      return w.address == address &&
                                             w.length == length &&
                                             w.kind == kind;
                                    }),
                     watchpoints_.end());
  update_code_hook();
  map_sram();
}

// Every instruction is looked at while a watchpoint is set (the access
// halts the core after its instruction) or during a step.
void CortexM::update_code_hook() {
  if (uc_ == nullptr) {
    return;
  }
  const bool wanted = !watchpoints_.empty() || stepping_;
  if (wanted && code_hook_ == 0) {
    uc_hook h;
    uc_hook_add(uc_, &h, UC_HOOK_CODE,
                reinterpret_cast<void *>(&CortexMHooks::code), this, 1, 0);
    code_hook_ = h;
    if (!stepping_) {
      // A watchpoint: blocks translated before never call the hook.
      uc_ctl_remove_cache(uc_, flash_base_, flash_base_ + flash_.size());
    }
  } else if (!wanted && code_hook_ != 0) {
    uc_hook_del(uc_, code_hook_);
    code_hook_ = 0;
    if (!stepping_was_) {
      // Translations made while a watchpoint was set call the hook's
      // dispatch at every instruction: they are made again without it.
      uc_ctl_remove_cache(uc_, flash_base_, flash_base_ + flash_.size());
    }
  }
  stepping_was_ = stepping_;
}

void CortexM::check_watch(std::uint32_t address, unsigned size, bool write) {
  const auto hit = std::find_if(
      watchpoints_.begin(), watchpoints_.end(), [&](const Watch &w) {
        const bool kind = w.kind == WatchKind::Access ||
                          (w.kind == WatchKind::Write) == write;
        return kind && address < w.address + w.length &&
               w.address < address + size;
      });
  if (hit != watchpoints_.end()) {
    watch_pending_ = true;
    watch_address_ = hit->address;
    watch_kind_ = hit->kind;
  }
}

void CortexM::refund_from(std::uint32_t address, bool block_start_too) {
  if (current_ == nullptr) {
    return;
  }
  const std::uint32_t start = current_->address;
  const std::uint32_t end = start + current_->size;
  if (address < start || address >= end ||
      (address == start && !block_start_too)) {
    return;
  }
  std::vector<std::uint8_t> code(end - address + 4, 0);
  (void)read_memory(address, code.data(), end - address);
  const BlockCost tail = cost_of_block(address, code.data(), end - address);
  if (profile_ != nullptr) {
    profile_->take_back(start, machine_.exceptions().current(), tail.cycles);
  }
  cycles_ -= std::min<std::uint64_t>(cycles_, tail.cycles);
  instructions_ -= std::min<std::uint64_t>(instructions_, tail.instructions);
  ps_ -=
      std::min<std::uint64_t>(ps_ - block_start_ps_, tail.cycles * period_ps_);
  split_at_ = address != start ? address : 0U;
  // The block starts again from here when the core resumes.
  current_ = nullptr;
  expected_next_ = address;
  redirected_ = true;
}

// A wait the bench jumped over, counted for the code that waited.
void CortexM::profile_wait(std::uint64_t ps) {
  waited_cycles_ += ps / period_ps_;
  if (profile_ != nullptr) {
    profile_->waited(current_ != nullptr ? current_->address : last_block_,
                     machine_.exceptions().current(), ps / period_ps_);
  }
}

void CortexM::catch_up() {
  if (ps_ / 1000U > machine_.now()) {
    sync_machine(ps_);
  }
}

// The global code hook: the instruction after a step's one, or the one
// after a watched access.
void CortexM::on_code(std::uint32_t address) {
  if (halted_by_hook_) {
    return;
  }
  if (stepping_ && !step_started_) {
    step_started_ = true;
    return;
  }
  if (watch_pending_) {
    watch_pending_ = false;
    halt_reason_ = Halt::Watch;
  } else if (stepping_) {
    halt_reason_ = Halt::Step;
  } else {
    return;
  }
  halted_by_hook_ = true;
  guarded([&] { refund_from(address, true); });
  uc_emu_stop(uc_);
}

void CortexM::on_breakpoint(std::uint32_t address) {
  if (halted_by_hook_ || stepping_) {
    return;
  }
  if (address == stepping_over_) {
    stepping_over_ = 0; // the breakpoint the core resumes from
    return;
  }
  if (!std::any_of(breakpoints_.begin(), breakpoints_.end(),
                   [&](const Breakpoint &b) { return b.address == address; })) {
    return;
  }
  halted_by_hook_ = true;
  halt_reason_ = Halt::Breakpoint;
  guarded([&] { refund_from(address, true); });
  uc_emu_stop(uc_);
}

bool CortexM::halt_at(std::uint32_t address) {
  if (halt_poll_ && ++blocks_since_poll_ >= kBlocksPerPoll) {
    blocks_since_poll_ = 0;
    if (halt_poll_()) {
      halt_requested_ = true;
    }
  }
  if (stepping_ && step_started_) {
    // The step's instruction ended its block: the next one waits.
    halt_reason_ = Halt::Step;
  } else if (halt_requested_ && !stepping_) {
    halt_requested_ = false;
    halt_reason_ = Halt::Requested;
  } else {
    return false;
  }
  halted_by_hook_ = true;
  expected_next_ = address;
  redirected_ = true;
  // Unicorn's PC may be the previous block's here.
  write_reg(UC_ARM_REG_PC, address | 1U);
  uc_emu_stop(uc_);
  return true;
}

// BKPT, system reset and the cycle counter.

std::uint8_t CortexM::bkpt_immediate() const {
  std::uint16_t insn = 0;
  (void)read_memory(pc() & ~1U, &insn, 2);
  return static_cast<std::uint8_t>(insn);
}

void CortexM::skip_bkpt() {
  at_bkpt_ = false;
  set_reg(CoreReg::PC, (pc() & ~1U) + 2U);
  expected_next_ = pc() & ~1U;
  redirected_ = true;
  current_ = nullptr;
}

void CortexM::request_system_reset() {
  reset_pending_ = true;
  if (running_) {
    uc_emu_stop(uc_);
  }
}

void CortexM::system_reset() {
  catch_up();
  machine_.system_reset();
  restart(false);
}

std::uint64_t CortexM::clock_cycles() const {
  std::uint64_t c = cycles_ + waited_cycles_;
  // A block's cycles are counted at its start: an access inside it sees
  // only those before it.
  if (in_access_ && current_ != nullptr && !current_->access_cycles.empty()) {
    const std::size_t i =
        std::min<std::size_t>(access_index_ == 0 ? 0 : access_index_ - 1,
                              current_->access_cycles.size() - 1);
    c -= std::min<std::uint64_t>(
        c,
        current_->cycles - std::min<std::uint64_t>(current_->cycles,
                                                   current_->access_cycles[i]));
  }
  return c;
}

} // namespace sim
