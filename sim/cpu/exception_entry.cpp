// Exception entry and return on the emulated core, done by the host as
// the chip does them: the frame stacked and unstacked (with the FP context
// when CONTROL.FPCA says so), EXC_RETURN, IPSR, the vector from VTOR, and
// their cycles and spans on the bench.
#include "cpu/cortex_m_detail.h"

#include <cstring>

namespace sim {

using namespace core_detail;

// ----------------------------------------------------------- exceptions

std::uint32_t CortexM::vector_of(int exception) const {
  std::uint32_t v = 0;
  // A vector is one 4-byte word, so exception 15 is looked up at VTOR + 60.
  const std::uint32_t at =
      scs_.vtor() + 4U * static_cast<std::uint32_t>(exception);
  // VTOR 0 is the boot alias of flash.
  const std::uint32_t address = at < flash_base_ ? at + flash_base_ : at;
  // A failed read gives 0. The caller handles that like an empty vector and stops the run.
  if (!read_memory(address, &v, 4)) {
    return 0;
  }
  return v;
}

// Returns false, before any register or memory is written, when the model has nothing to take.
// Otherwise it stacks the interrupted context, charges the entry cycles and points the core at the
// handler. `return_pc` is where the interrupted code resumes once return_from_exception unstacks
// it.
bool CortexM::take_exception(std::uint32_t return_pc) {
  ExceptionModel &ex = machine_.exceptions();
  // The core holds PRIMASK; the model knows it from the last CPS or MSR.
  const int e = ex.next_to_take();
  if (e < 0) {
    return false;
  }
  std::uint32_t control = read_reg(UC_ARM_REG_CONTROL);
  // The rest assumes the main stack: the frame goes below the current SP, and EXC_RETURN is picked
  // from the handler and thread-MSP values only.
  if ((control & kControlSpsel) != 0) {
    machine_.stop(StopReason::FaultHandler,
                  "exception entry on the process stack (not modelled)");
  }
  ExceptionFrame f;
  static constexpr int kStacked[6] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,
                                      UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                      UC_ARM_REG_R12, UC_ARM_REG_LR};
  for (int i = 0; i < 6; ++i) {
    f.core[static_cast<std::size_t>(i)] = read_reg(kStacked[i]);
  }
  // The stacked PC is a plain address with bit 0 clear. The Thumb state travels in the stacked
  // xPSR instead, and the return sets bit 0 again.
  f.core[6] = return_pc & ~1U;
  std::uint32_t xpsr = read_reg(UC_ARM_REG_XPSR) | kXpsrThumb;
  f.fp = (control & kControlFpca) != 0;
  if (f.fp) {
    for (int i = 0; i < 16; ++i) {
      f.s[static_cast<std::size_t>(i)] = read_reg(UC_ARM_REG_S0 + i);
    }
    f.fpscr = read_reg(UC_ARM_REG_FPSCR);
  }
  const std::uint32_t sp = read_reg(UC_ARM_REG_SP);
  // With SP 0x20001004 and a basic frame, 32 bytes down is 0x20000FE4, which is not a multiple of
  // 8, so the frame lands at 0x20000FE0 and is marked padded. From 0x20001000 it lands at
  // 0x20000FE0 unpadded.
  const FramePlace place = place_frame(sp, f.words());
  // Bit 9 is the only record of the padding word. The return needs it to give SP back exactly.
  f.core[7] = place.padded ? (xpsr | kStackedAlignBit) : xpsr;
  const char *what = "exception entry: stacking";
  for (std::uint32_t i = 0; i < 8; ++i) {
    write_word(place.sp + 4U * i, f.core[i], what);
  }
  // S0-S15 take bytes 32 to 95, FPSCR 96 and the reserved word 100, which makes 104 bytes or 26
  // words.
  if (f.fp) {
    for (std::uint32_t i = 0; i < 16; ++i) {
      write_word(place.sp + 32U + 4U * i, f.s[i], what);
    }
    write_word(place.sp + 96U, f.fpscr, what);
    write_word(place.sp + 100U, 0, what);
  }
  write_reg(UC_ARM_REG_SP, place.sp);
  // Both branches come to the distance from the top of the stack to the new SP, so an overrun
  // counts beyond the stack's size. With the stack at 0x1000 to 0x1600 and SP at 0xFE0, the figure
  // is 0x600 + 0x20. An SP at or above the top is not counted.
  if (place.sp >= stack_bottom_ && place.sp < stack_top_) {
    figures_.stack_used(stack_top_ - place.sp);
  } else if (place.sp < stack_bottom_) {
    figures_.stack_used(stack_top_ - stack_bottom_ +
                        (stack_bottom_ - place.sp));
  }
  // Asked before ex.enter(e), so that it describes the interrupted code and not the handler about
  // to start.
  std::uint32_t exc_return =
      ex.in_handler() ? kExcReturnHandler : kExcReturnThreadMsp;
  if (f.fp) {
    // Clearing bit 4 turns 0xFFFFFFF9 into 0xFFFFFFE9, which tells the return to unstack 26 words.
    // FPCA is cleared as well, so a nested exception stacks the FP registers only if this handler
    // has set it again.
    exc_return &= ~kExcReturnNoFp;
    write_reg(UC_ARM_REG_CONTROL, control & ~kControlFpca);
  }
  write_reg(UC_ARM_REG_LR, exc_return);
  // The handler's IPSR; the translator's cached mode is refreshed by
  // writing the flags back after it.
  const std::uint32_t handler_xpsr =
      (xpsr & ~(kXpsrIt | 0x1FFU)) | static_cast<std::uint32_t>(e);
  // The low nine bits now carry the exception number. The IT bits are cleared so that an
  // interrupted IT block does not make the handler's first instructions conditional.
  write_reg(UC_ARM_REG_XPSR, handler_xpsr);
  write_reg(UC_ARM_REG_APSR_NZCV, handler_xpsr);

  // The handler's span on the bench's timeline starts now (no event is due
  // before the core's clock here).
  machine_.scheduler().advance_to(ps_ / 1000U);
  ex.enter(e);
  ++activity_;
  // Recorded before the entry cost is added, so the visit measured at the return includes both
  // stacking and unstacking.
  entries_.push_back({e, cycles_, instructions_, 0, 0});
  const unsigned cost =
      CycleModel::kEntry + (f.fp ? CycleModel::kFpContext : 0U);
  cycles_ += cost;
  ps_ += cost * period_ps_;
  if (profile_ != nullptr) {
    profile_->entry_and_return(e, cost);
  }
  // A usable vector has bit 0 set, the Thumb marker. The 0 of a failed read fails the same test.
  const std::uint32_t vector = vector_of(e);
  if ((vector & 1U) == 0 || vector_of(e) == 0) {
    machine_.stop(StopReason::FaultHandler, "exception " + std::to_string(e) +
                                                " has no handler (vector " +
                                                hex(vector) + ")");
  }
  write_reg(UC_ARM_REG_PC, vector);
  redirected_ = true;
  expected_next_ = vector & ~1U;
  current_ = nullptr;
  return true;
}

void CortexM::return_from_exception(std::uint32_t exc_return) {
  ExceptionModel &ex = machine_.exceptions();
  const int e = ex.current();
  // The record pushed at entry is popped further down, so there must be one for this return.
  if (e == 0 || entries_.empty()) {
    machine_.stop(StopReason::FaultHandler,
                  "exception return " + hex(exc_return) + " in thread mode");
  }
  if ((exc_return & 4U) != 0) {
    machine_.stop(StopReason::FaultHandler,
                  "exception return to the process stack (not modelled)");
  }
  ExceptionFrame f;
  // EXC_RETURN decides and not CONTROL.FPCA, which by now describes the handler's own use of the
  // FP unit.
  f.fp = exc_return_has_fp(exc_return);
  const std::uint32_t sp = read_reg(UC_ARM_REG_SP);
  const char *what = "exception return: unstacking";
  for (std::uint32_t i = 0; i < 8; ++i) {
    f.core[i] = read_word(sp + 4U * i, what);
  }
  if (f.fp) {
    for (std::uint32_t i = 0; i < 16; ++i) {
      f.s[i] = read_word(sp + 32U + 4U * i, what);
    }
    f.fpscr = read_word(sp + 96U, what);
  }
  static constexpr int kStacked[6] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,
                                      UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                      UC_ARM_REG_R12, UC_ARM_REG_LR};
  for (int i = 0; i < 6; ++i) {
    write_reg(kStacked[i], f.core[static_cast<std::size_t>(i)]);
  }
  if (f.fp) {
    for (int i = 0; i < 16; ++i) {
      write_reg(UC_ARM_REG_S0 + i, f.s[static_cast<std::size_t>(i)]);
    }
    write_reg(UC_ARM_REG_FPSCR, f.fpscr);
  }
  const std::uint32_t xpsr = f.core[7];
  // Undoes place_frame: 0x20000FE0 + 32 is 0x20001000, and the padding bit adds 4 to reach
  // 0x20001004.
  std::uint32_t new_sp = sp + 4U * f.words();
  if ((xpsr & kStackedAlignBit) != 0) {
    new_sp += 4U;
  }
  write_reg(UC_ARM_REG_SP, new_sp);
  // FPCA goes back to what the interrupted code had, so that its next exception stacks the FP
  // context again if it needs to.
  const std::uint32_t control = read_reg(UC_ARM_REG_CONTROL);
  write_reg(UC_ARM_REG_CONTROL,
            f.fp ? (control | kControlFpca) : (control & ~kControlFpca));
  // The alignment bit belongs to the frame and not to the live register. The stacked low nine bits
  // bring back the interrupted code's exception number, or 0 for thread mode.
  const std::uint32_t restored = (xpsr & ~kStackedAlignBit) | kXpsrThumb;
  write_reg(UC_ARM_REG_XPSR, restored);
  write_reg(UC_ARM_REG_APSR_NZCV, restored);
  write_reg(UC_ARM_REG_PC, f.core[6] | 1U);

  const unsigned cost =
      CycleModel::kExit + (f.fp ? CycleModel::kFpContext : 0U);
  cycles_ += cost;
  ps_ += cost * period_ps_;
  if (profile_ != nullptr) {
    profile_->entry_and_return(e, cost);
  }
  const ActiveEntry done = entries_.back();
  entries_.pop_back();
  // Own time only: entered at cycle 1000 and left at 1500 with 120 cycles of nested handlers, the
  // visit is 380.
  const std::uint64_t visit =
      cycles_ - done.cycles_at_entry - done.nested_cycles;
  const std::uint64_t visit_instructions =
      instructions_ - done.instructions_at_entry - done.nested_instructions;
  // The enclosing handler is charged the full span, deeper nesting included, so each level
  // subtracts only its direct children.
  if (!entries_.empty()) {
    entries_.back().nested_cycles += cycles_ - done.cycles_at_entry;
    entries_.back().nested_instructions +=
        instructions_ - done.instructions_at_entry;
  }
  figures_.exception_done(e, visit, visit_instructions);
  redirected_ = true;
  expected_next_ = f.core[6] & ~1U;
  current_ = nullptr;
  ++activity_;
  // The span ends here: the bench's clock is brought to the core's, the
  // events due on the way fired.
  sync_machine(ps_);
  // Left only after the clocks are brought together, so the events fired on the way still find
  // this exception active.
  ex.leave(e);
  machine_.exception_span(e, false);
  refresh_next_due();
}

} // namespace sim
