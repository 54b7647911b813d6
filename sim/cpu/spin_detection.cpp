// Loops that can only wait, found and jumped over: a backward jump to the
// same place with nothing written, no bus access, no event and the
// registers as they were lets the bench skip to its next event.
#include "cpu/cortex_m_detail.h"

namespace sim {

using namespace core_detail;

// --------------------------------------------------------------- spins

bool CortexM::spinning(std::uint32_t address) {
  if (address > last_block_) {
    return false;
  }
  SpinWatch &w = spin_;
  const std::uint64_t events = machine_.scheduler().events_fired();
  const bool quiet = w.activity == activity_ && w.events == events;
  // Counts the loop again from this pass (the registers' copy is left as it
  // is: it counts only once have_regs is set).
  const auto watch_from_now = [&] {
    w.activity = activity_;
    w.events = events;
    w.repeats = 0;
    w.misses = 0;
    w.next_check = 4;
    w.have_regs = false;
  };
  if (address != w.head) {
    // Another backward target inside a quiet loop (a call and its return):
    // keep watching the first, unless it has gone stale.
    if (quiet && w.head != 0 && ++w.misses <= 2U * w.repeats + 8U) {
      return false;
    }
    // A new place to watch.
    w.head = address;
    watch_from_now();
    return false;
  }
  if (!quiet) {
    watch_from_now();
    return false;
  }
  if (++w.repeats < w.next_check) {
    return false;
  }
  w.next_check *= 2;
  std::array<std::uint32_t, 16> regs{};
  static constexpr int kRegs[16] = {
      UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
      UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
      UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
      UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_XPSR};
  void *ptrs[16];
  for (std::size_t i = 0; i < 16; ++i) {
    ptrs[i] = &regs[i];
  }
  uc_reg_read_batch(uc_, const_cast<int *>(kRegs), ptrs, 16);
  if (w.have_regs && regs == w.regs) {
    return true;
  }
  w.regs = regs;
  w.have_regs = true;
  return false;
}

void CortexM::idle() {
  ExceptionModel &ex = machine_.exceptions();
  ex.set_primask((read_reg(UC_ARM_REG_PRIMASK) & 1U) != 0);
  const int e = ex.current();
  machine_.check_spin(e != 0 && default_handler_ != 0 &&
                      (vector_of(e) & ~1U) == default_handler_);
  const std::uint32_t at = spin_.head;
  if (e == 0 && at >= reset_handler_ && at < reset_handler_end_) {
    machine_.stop(StopReason::MainReturned, "main returned");
  }
  machine_.idle_until_next_event();
  const std::uint64_t now_ps = machine_.now() * 1000U;
  if (now_ps > ps_) {
    profile_wait(now_ps - ps_);
    ps_ = now_ps;
  }
  refresh_next_due();
  spin_ = SpinWatch{};
  check_masked();
}

} // namespace sim
