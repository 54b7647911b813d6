// When the emulated core's work happens on the bench's clock: each
// translated block charged its cycles as it starts, each peripheral access
// placed at its cycle within the block, the bench brought to the core's
// clock where events fall due, and exceptions and spins looked at between
// blocks.
#include "cpu/cortex_m_detail.h"

#include "cpu/image_location.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace sim {

using namespace core_detail;

void CortexM::fill_slot(BlockSlot &slot, std::uint32_t address,
                        std::uint32_t size) {
  std::vector<std::uint8_t> code(size + 4, 0);
  (void)read_memory(address, code.data(), size);
  // Only the block's own bytes are costed; a 32-bit instruction cut at its
  // end reads its second half as 0.
  const BlockCost b = cost_of_block(address, code.data(), size);
  if (slot.size != 0 && blocks_[slot.cost].address == address) {
    blocks_[slot.cost] = b; // the same place, translated anew
  } else {
    slot.cost = static_cast<std::uint32_t>(blocks_.size());
    blocks_.push_back(b);
  }
  slot.size = static_cast<std::uint16_t>(size);
  slot.cycles = static_cast<std::uint16_t>(b.cycles);
  slot.instructions = static_cast<std::uint16_t>(b.instructions);
  slot.masks = b.masks;
  slot.fp = b.fp_at >= 0;
  slot.stores = b.stores;
  if (b.checks_alignment) {
    hook_alignment_checks(b);
  }
}

// The next event in picoseconds, so that a block's check is a comparison.
void CortexM::refresh_next_due() {
  const Time due = machine_.scheduler().next_due();
  next_due_ps_ = due >= kNever / 1000U ? ~std::uint64_t{0} : due * 1000U;
}

void CortexM::refresh_clock() {
  const std::uint64_t hz = machine_.core_hz();
  period_ps_ = hz != 0 ? 1000000000000ULL / hz : 125000U;
}

std::uint64_t CortexM::access_time(std::uint32_t address, bool write) {
  if (current_ == nullptr || current_->access_cycles.empty()) {
    return block_start_ps_;
  }
  const std::size_t i = locate_access(address, write);
  access_index_ = static_cast<std::uint32_t>(i + 1);
  return block_start_ps_ + current_->access_cycles[i] * period_ps_;
}

// SRAM accesses pass no callback, so a peripheral access's place among its
// block's accesses is found from its address: Unicorn's registers are those
// before the instruction that makes it (its PC is the block's). Accesses are
// placed in order. The stack pointer never points at a peripheral, so the
// only other candidate of its direction needs no registers; else each
// candidate's registers are read as it needs them.
std::size_t CortexM::locate_access(std::uint32_t address, bool write) {
  const std::vector<BlockCost::Place> &places = current_->access_place;
  const std::size_t n = places.size();
  const std::size_t from = std::min<std::size_t>(access_index_, n - 1);
  std::size_t only = n, count = 0;
  for (std::size_t k = from; k < n && count < 2; ++k) {
    if (places[k].write == write && places[k].base != 13) {
      only = count == 0 ? k : only;
      ++count;
    }
  }
  if (count == 1) {
    return only;
  }
  std::array<std::uint32_t, 15> regs{};
  std::uint32_t known = 0; // a bit per register read
  const auto value = [&](std::uint8_t r) {
    if ((known & (1U << r)) == 0) {
      regs[r] =
          read_reg(r == 13 ? UC_ARM_REG_SP
                           : (r == 14 ? UC_ARM_REG_LR : UC_ARM_REG_R0 + r));
      known |= 1U << r;
    }
    return regs[r];
  };
  for (std::size_t k = from; k < n; ++k) {
    const BlockCost::Place &p = places[k];
    if (p.write != write || p.base > 14) {
      continue;
    }
    std::uint32_t at = value(p.base) + static_cast<std::uint32_t>(p.offset);
    if (p.index < 15) {
      at += value(p.index) << p.shift;
    }
    if (at == address) {
      return k;
    }
  }
  return from;
}

std::uint32_t CortexM::access_pc() const {
  if (current_ == nullptr) {
    return pc();
  }
  if (current_->access_pc.empty()) {
    return current_->address;
  }
  const std::size_t i =
      std::min<std::size_t>(access_index_ == 0 ? 0 : access_index_ - 1,
                            current_->access_pc.size() - 1);
  return current_->access_pc[i];
}

void CortexM::sync_machine(std::uint64_t at_ps) {
  machine_.scheduler().advance_to(at_ps / 1000U);
  after_machine_call(at_ps);
}

void CortexM::after_machine_call(std::uint64_t at_ps) {
  // A poll that jumped to the next event moved the machine ahead: the rest
  // of the block runs after it.
  const std::uint64_t now_ps = machine_.now() * 1000U;
  if (now_ps > at_ps) {
    const std::uint64_t delta = now_ps - at_ps;
    profile_wait(delta);
    ps_ += delta;
    block_start_ps_ += delta;
  }
  refresh_next_due();
  check_masked();
}

std::string CortexM::code_location() const {
  return describe_image_address(
      image_, in_access_ ? access_pc() : (hook_pc_ != 0 ? hook_pc_ : pc()));
}

// ---------------------------------------------------------------- hooks

// Every translated block passes here before it runs: the common case (no
// event due, nothing pending, no backward jump) is a few additions.
void CortexM::on_block(std::uint32_t address, std::uint32_t size) {
  hook_pc_ = address;
  guarded([&] {
    const BlockSlot &b = block_at(address, size);
    if (retranslate_) {
      // Not run yet: translated again with its alignment hooks.
      retranslate_ = false;
      retranslate_from_ = address;
      retranslate_to_ = address + size;
      write_reg(UC_ARM_REG_PC, address | 1U);
      uc_emu_stop(uc_);
      return;
    }
    if (!redirected_ && address != expected_next_) {
      cycles_ += CycleModel::kBranchRefill;
      ps_ += CycleModel::kBranchRefill * period_ps_;
      if (profile_ != nullptr) {
        profile_->executed(address, machine_.exceptions().current(),
                           CycleModel::kBranchRefill);
      }
    }
    redirected_ = false;
    if (stepping_over_ != 0 && address != stepping_over_) {
      stepping_over_ = 0; // elsewhere first: the breakpoint stops again
    }
    if (count_limit_ != kNoCountLimit && passes_count_limit(address, size)) {
      halt_requested_ = true;
    }
    if ((halt_requested_ || halt_poll_ || stepping_) && halt_at(address)) {
      return;
    }
    // Where a halt split a block, the rest of it runs as if the block had
    // not been split: no exception taken, no event served, no look at
    // PRIMASK or for a spin in between (a debugger's step takes them).
    const bool split = address == split_at_ && !stepping_;
    const bool stale_before_split = split && primask_stale_;
    split_at_ = 0;
    if (primask_stale_ && !split) {
      refresh_primask();
    }
    if (!split &&
        (ps_ >= next_due_ps_ || address <= last_block_ ||
         machine_.exceptions().any_pending()) &&
        block_boundary(address)) {
      return;
    }
    if (!split) {
      last_block_ = address;
    }
    if (fp_check_pc_ != 0) {
      const std::uint32_t at = fp_check_pc_;
      fp_check_pc_ = 0;
      if (!fp_allowed()) {
        no_coprocessor(at);
      }
    }
    if (b.fp && !fp_allowed()) {
      const BlockCost &cost = blocks_[b.cost];
      const std::uint32_t at = address + static_cast<std::uint32_t>(cost.fp_at);
      if (!cost.access_before_fp) {
        no_coprocessor(at);
      }
      fp_check_pc_ = at;
    }
    if (b.stores) {
      ++activity_;
    }
    current_ = blocks_.data() + b.cost;
    access_index_ = 0;
    block_start_ps_ = ps_;
    ps_ += b.cycles * period_ps_;
    cycles_ += b.cycles;
    instructions_ += b.instructions;
    expected_next_ = address + size;
    primask_stale_ = b.masks || stale_before_split;
    if (profile_ != nullptr) {
      profile_->executed(address, machine_.exceptions().current(), b.cycles);
      profile_->block(address, size);
    }
  });
  if (failure_) {
    write_reg(UC_ARM_REG_PC, address | 1U);
  }
  hook_pc_ = 0;
}

void CortexMHooks::block(uc_engine *, std::uint64_t address, std::uint32_t size,
                         void *self) {
  static_cast<CortexM *>(self)->on_block(static_cast<std::uint32_t>(address),
                                         size);
}

// Events due, an exception to take, a spin to jump over. True if the block
// does not run now (an exception was entered in its place).
bool CortexM::block_boundary(std::uint32_t address) {
  for (;;) {
    if (ps_ >= next_due_ps_) {
      sync_machine(ps_);
    }
    // A debugger's step keeps interrupts pending unless told otherwise.
    const bool may_take = !stepping_ || step_takes_interrupts_;
    if (may_take && machine_.exceptions().any_pending() &&
        take_exception(address)) {
      if (stepping_) {
        // The handler's first block may be translated without the step's
        // code hook: made again with it, so that the step stops there.
        const std::uint32_t vector = pc() & ~1U;
        uc_ctl_remove_cache(uc_, vector, vector + 2U);
      }
      return true;
    }
    if (!spinning(address)) {
      return false;
    }
    idle();
  }
}

namespace {

std::uint32_t load(const std::uint8_t *p, unsigned size) {
  switch (size) {
  case 1:
    return *p;
  case 2: {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  }
  default: {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  }
}

void store(std::uint8_t *p, unsigned size, std::uint64_t value) {
  switch (size) {
  case 1:
    *p = static_cast<std::uint8_t>(value);
    return;
  case 2: {
    const auto v = static_cast<std::uint16_t>(value);
    std::memcpy(p, &v, 2);
    return;
  }
  default: {
    const auto v = static_cast<std::uint32_t>(value);
    std::memcpy(p, &v, 4);
    return;
  }
  }
}

} // namespace

// SRAM through callbacks (a watchpoint is set): the same array, each access
// checked against the watchpoints; time, spins and the stack's peak are
// found as with plain memory.
std::uint64_t CortexM::on_sram_read(std::uint32_t offset, unsigned size) {
  ++sram_accesses_;
  check_watch(sram_base_ + offset, size, false);
  return load(sram_.data() + offset, size);
}

void CortexM::on_sram_write(std::uint32_t offset, unsigned size,
                            std::uint64_t value) {
  ++sram_accesses_;
  store(sram_.data() + offset, size, value);
  check_watch(sram_base_ + offset, size, true);
}

// The deepest byte of the stack that no longer holds the power-on pattern.
void CortexM::scan_stack() const {
  if (sram_.empty() || stack_bottom_ < sram_base_ ||
      stack_top_ - sram_base_ > sram_.size()) {
    return;
  }
  for (std::uint32_t a = stack_bottom_; a < stack_top_; ++a) {
    if (sram_[a - sram_base_] != kSramPowerOn) {
      figures_.stack_used(stack_top_ - a);
      return;
    }
  }
}

template <typename Access>
void CortexM::peripheral_access(std::uint32_t address, unsigned size,
                                bool write, Access &&access) {
  const std::uint64_t at = access_time(address, write);
  machine_.scheduler().advance_to(at / 1000U);
  ++activity_;
  in_access_ = true;
  try {
    access();
  } catch (RunEnded &e) {
    in_access_ = false;
    if (e.reason == StopReason::BusError) {
      e.detail += " (PC " + hex(access_pc()) + ")";
    }
    throw;
  }
  after_machine_call(at);
  in_access_ = false;
  if (write) {
    refresh_clock();
  }
  if (!watchpoints_.empty()) {
    check_watch(address, size, write);
  }
}

std::uint64_t CortexM::on_peripheral_read(std::uint32_t address,
                                          unsigned size) {
  std::uint64_t v = 0;
  guarded([&] {
    peripheral_access(address, size, false,
                      [&] { v = machine_.read(address, size); });
  });
  return v;
}

void CortexM::on_peripheral_write(std::uint32_t address, unsigned size,
                                  std::uint64_t value) {
  guarded([&] {
    peripheral_access(address, size, true, [&] {
      machine_.write(address, static_cast<std::uint32_t>(value), size);
    });
  });
}

} // namespace sim
