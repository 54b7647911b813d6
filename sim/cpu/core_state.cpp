// The emulated core's half of a bench snapshot: what the emulator keeps of
// the CPU (core, FP and M-profile registers), the memories, and the host's
// own bookkeeping of time, counts and exceptions.
#include <cstring>
#include <stdexcept>
#include <unicorn/unicorn.h>

#include "core/state_archive.h"
#include "cpu/cortex_m.h"

namespace sim {

void CortexM::release_saved_context() {
  if (saved_context_ != nullptr) {
    uc_context_free(saved_context_);
    saved_context_ = nullptr;
  }
}

void CortexM::archive_state(StateArchive &a) {
  a.check(static_cast<std::size_t>(resets_), "the core was reset since");
  if (saved_context_ == nullptr &&
      uc_context_alloc(uc_, &saved_context_) != UC_ERR_OK) {
    throw std::runtime_error("cannot keep the emulator's context");
  }
  // The context is the emulator's CPU state, plain bytes for this engine.
  const std::size_t size = uc_context_size(uc_);
  if (a.saving()) {
    uc_context_save(uc_, saved_context_);
  }
  a.check(size, "the emulator's context");
  a.raw(saved_context_, size);
  if (a.restoring()) {
    uc_context_restore(uc_, saved_context_);
  }

  a(sram_);
  // Flash only once a debugger has written it.
  const std::vector<std::uint8_t> &programmed = image_.flash();
  bool flash_written = a.saving() && flash_ != programmed;
  a(flash_written);
  if (flash_written) {
    std::vector<std::uint8_t> bytes = flash_;
    a(bytes);
    if (a.restoring() && bytes != flash_) {
      std::memcpy(flash_.data(), bytes.data(), flash_.size());
      uc_ctl_remove_cache(uc_, flash_base_,
                          flash_base_ +
                              static_cast<std::uint32_t>(flash_.size()));
      flash_blocks_.assign(flash_.size() / 2, BlockSlot{});
      recent_.fill(RecentBlock{});
    }
  } else if (a.restoring() && flash_ != programmed) {
    std::memcpy(flash_.data(), programmed.data(), flash_.size());
    uc_ctl_remove_cache(uc_, flash_base_,
                        flash_base_ +
                            static_cast<std::uint32_t>(flash_.size()));
    flash_blocks_.assign(flash_.size() / 2, BlockSlot{});
    recent_.fill(RecentBlock{});
  }

  // The block being run, by its place in the table of costs (which only
  // grows).
  std::uint64_t current =
      current_ != nullptr
          ? static_cast<std::uint64_t>(current_ - blocks_.data())
          : ~std::uint64_t{0};
  a(current, access_index_, primask_stale_, fp_check_pc_, ps_, block_start_ps_,
    period_ps_, next_due_ps_, cycles_, instructions_, sram_accesses_,
    expected_next_, redirected_, spin_, activity_, last_block_, entries_,
    halt_requested_, halted_by_hook_, halt_reason_, watch_pending_,
    watch_address_, watch_kind_, undefined_, undefined_pc_, split_at_, at_bkpt_,
    reset_pending_);
  figures_.archive_state(a);
  if (a.restoring()) {
    current_ = current < blocks_.size() ? blocks_.data() + current : nullptr;
  }
}

} // namespace sim
