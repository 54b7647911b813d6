// What Unicorn does not do as the chip does, made good: PRIMASK told to
// the exception model when code changes it, floating-point instructions
// refused without CPACR's access, LDRD/LDM on an unaligned address
// faulted, and interrupts masked too long caught.
#include "cpu/cortex_m_detail.h"

namespace sim {

using namespace core_detail;

// The model learns PRIMASK when the core may have changed it (a CPS or MSR
// ran, a debugger wrote it), so that its masked time starts at the block
// after the instruction.
void CortexM::refresh_primask() {
  primask_stale_ = false;
  const bool masked = (read_reg(UC_ARM_REG_PRIMASK) & 1U) != 0;
  ExceptionModel &ex = machine_.exceptions();
  if (masked != ex.primask()) {
    // The masked time starts at the core's clock, not the bench's.
    sync_machine(ps_);
    ex.set_primask(masked);
  }
}

// privileged-only (01) or full access (11) lets FP instructions run.
bool CortexM::fp_allowed() const {
  const std::uint32_t cp10 = (scs_.cpacr() >> 20) & 3U;
  return cp10 == 1U || cp10 == 3U;
}

// The emulator never checks CPACR: a block that holds an FP instruction is
// stopped before it runs, at that instruction, as the chip's UsageFault
// (NOCP) would be taken there (the fault handler is not run: it would end
// the run as well).
void CortexM::no_coprocessor(std::uint32_t address) {
  machine_.stop(StopReason::FaultHandler,
                "UsageFault (NOCP): floating-point instruction at PC " +
                    hex(address) + " with CPACR " + hex(scs_.cpacr()));
}

// The emulator does not fault on them: the chip takes a UsageFault
// (UNALIGNED) whatever CCR says. The immediate offsets of these
// instructions are multiples of 4, so the base register decides.
void CortexM::check_alignment() {
  if (current_ == nullptr || access_index_ == 0 ||
      access_index_ > current_->access_base.size()) {
    return;
  }
  const std::size_t i = access_index_ - 1;
  const std::uint8_t base = current_->access_base[i];
  if (base == BlockCost::kNoBase ||
      (i > 0 && current_->access_pc[i - 1] == current_->access_pc[i])) {
    return; // not its first access
  }
  const std::uint32_t address = read_reg(UC_ARM_REG_R0 + base);
  if ((address & 3U) != 0) {
    machine_.stop(StopReason::FaultHandler,
                  "UsageFault (UNALIGNED): access to " + hex(address) +
                      " at PC " + hex(current_->access_pc[i]) +
                      " needs word alignment");
  }
}

// Interrupts masked for longer than any sound section end the run, naming
// where the core spins (Machine::spend makes the check).
void CortexM::check_masked() {
  if (machine_.exceptions().primask()) {
    machine_.spend(0);
  }
}

} // namespace sim
