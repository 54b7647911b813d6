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

// CP10 and CP11 share their access; the core runs privileged, so either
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
// instructions are multiples of 4, so the base register decides; a code
// hook on each one looks at it before the instruction runs.
void CortexM::hook_alignment_checks(const BlockCost &b) {
  for (std::size_t i = 0; i < b.access_base.size(); ++i) {
    const std::uint32_t at = b.access_pc[i];
    const std::uint32_t slot = (at - flash_base_) >> 1;
    if (b.access_base[i] == BlockCost::kNoBase ||
        at - flash_base_ >= flash_.size() || alignment_hooked_[slot]) {
      continue;
    }
    alignment_hooked_[slot] = true;
    uc_hook h;
    uc_hook_add(uc_, &h, UC_HOOK_CODE,
                reinterpret_cast<void *>(&CortexMHooks::alignment), this, at,
                at);
    retranslate_ = true;
  }
}

// The block that got new hooks is translated again before it runs.
void CortexM::flush_retranslated() {
  if (retranslate_to_ != 0) {
    uc_ctl_remove_cache(uc_, retranslate_from_, retranslate_to_);
    retranslate_from_ = retranslate_to_ = 0;
  }
}

void CortexM::on_alignment_check(std::uint32_t address) {
  guarded([&] {
    std::uint16_t hw[2] = {0, 0};
    (void)read_memory(address, hw, 4);
    const InstructionInfo i = decode_thumb(hw[0], hw[1]);
    if (!i.word_aligned || i.base >= 13) {
      return; // the code changed under its hook
    }
    const std::uint32_t base = read_reg(UC_ARM_REG_R0 + i.base);
    if ((base & 3U) != 0) {
      in_access_ = false;
      hook_pc_ = address;
      machine_.stop(StopReason::FaultHandler,
                    "UsageFault (UNALIGNED): access to " + hex(base) +
                        " at PC " + hex(address) + " needs word alignment");
    }
  });
}

// Interrupts masked for longer than any sound section end the run, naming
// where the core spins (Machine::spend makes the check).
void CortexM::check_masked() {
  if (machine_.exceptions().primask()) {
    machine_.spend(0);
  }
}

} // namespace sim
