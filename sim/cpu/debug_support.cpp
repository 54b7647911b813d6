// What a debugger needs of the emulated core: single steps, breakpoints,
// write watchpoints, halt requests and polls, and the cycles of a block
// cut short by a halt given back.
#include "cpu/cortex_m_detail.h"

#include <algorithm>
#include <vector>

namespace sim {

using namespace core_detail;

CortexM::Halt CortexM::step() {
  halted_by_hook_ = false;
  const std::uint32_t from = pc();
  const uc_err err = uc_emu_start(uc_, from | 1U, 0, 0, 1);
  rethrow_failure();
  // The instruction's block was charged whole: what follows it was not run,
  // nor the next block if its hook came before the stop.
  refund_from(pc(), pc() != from);
  if (watch_pending_) {
    watch_pending_ = false;
    return Halt::Watch;
  }
  if (err == UC_ERR_INSN_INVALID) {
    machine_.stop(StopReason::FaultHandler, "undefined instruction at PC " +
                                                hex(pc()) + " (LR " +
                                                hex(reg(CoreReg::LR)) + ")");
  }
  return halted_by_hook_ ? halt_reason_ : Halt::Step;
}

void CortexM::set_breakpoint(std::uint32_t address) {
  address &= ~1U;
  if (std::find(breakpoints_.begin(), breakpoints_.end(), address) ==
      breakpoints_.end()) {
    breakpoints_.push_back(address);
  }
  update_code_hook();
}

void CortexM::clear_breakpoint(std::uint32_t address) {
  address &= ~1U;
  breakpoints_.erase(
      std::remove(breakpoints_.begin(), breakpoints_.end(), address),
      breakpoints_.end());
  update_code_hook();
}

void CortexM::set_watchpoint(std::uint32_t address, std::uint32_t length) {
  clear_watchpoint(address, length);
  watchpoints_.push_back({address, std::max(length, 1U)});
  update_code_hook();
}

void CortexM::clear_watchpoint(std::uint32_t address, std::uint32_t length) {
  length = std::max(length, 1U);
  watchpoints_.erase(std::remove_if(watchpoints_.begin(), watchpoints_.end(),
                                    [&](const Watch &w) {
                                      return w.address == address &&
                                             w.length == length;
                                    }),
                     watchpoints_.end());
  update_code_hook();
}

// Every instruction is checked while a breakpoint or a watchpoint is set:
// an address-limited code hook would make block-hook stops report a stale
// PC.
void CortexM::update_code_hook() {
  if (uc_ == nullptr) {
    return;
  }
  const bool wanted = !breakpoints_.empty() || !watchpoints_.empty();
  if (wanted && code_hook_ == 0) {
    uc_hook h;
    uc_hook_add(uc_, &h, UC_HOOK_CODE,
                reinterpret_cast<void *>(&CortexMHooks::code), this, 1, 0);
    code_hook_ = h;
  } else if (!wanted && code_hook_ != 0) {
    uc_hook_del(uc_, code_hook_);
    code_hook_ = 0;
  }
}

void CortexM::check_watch(std::uint32_t address, unsigned size) {
  const auto hit = std::find_if(
      watchpoints_.begin(), watchpoints_.end(), [&](const Watch &w) {
        return address < w.address + w.length && w.address < address + size;
      });
  if (hit != watchpoints_.end()) {
    watch_pending_ = true;
    watch_address_ = hit->address;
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
  // The block starts again from here when the core resumes.
  current_ = nullptr;
  expected_next_ = address;
  redirected_ = true;
}

// A wait the bench jumped over, counted for the code that waited.
void CortexM::profile_wait(std::uint64_t ps) {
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

void CortexM::on_code(std::uint32_t address) {
  if (halted_by_hook_) {
    return;
  }
  if (watch_pending_) {
    watch_pending_ = false;
    halted_by_hook_ = true;
    halt_reason_ = Halt::Watch;
  } else if (std::find(breakpoints_.begin(), breakpoints_.end(), address) !=
             breakpoints_.end()) {
    halted_by_hook_ = true;
    halt_reason_ = Halt::Breakpoint;
  } else {
    return;
  }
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
  if (!halt_requested_) {
    return false;
  }
  halt_requested_ = false;
  halted_by_hook_ = true;
  halt_reason_ = Halt::Requested;
  expected_next_ = address;
  redirected_ = true;
  uc_emu_stop(uc_);
  return true;
}

} // namespace sim
