/*
 * Models the access control register of the flash interface and answers reads of the other
 * registers with fixed values. Only acr_ holds state: write() filters what enters it, and
 * latency() and prefetch() decode it for callers.
 */
#include "flash_interface.h"

#include "core/state_archive.h"

#include "stm32f334x8_regs.h"

namespace sim {
namespace {
using Regs = FLASH_TypeDef;
// HLFCYA (half-cycle access), bit 3 of ACR in the reference manual, is
// missing from the SVD description.
constexpr std::uint32_t kAcrHlfcya = 1U << 3;
// PRFTBS is left out because it is a status bit, worked out on each read from PRFTBE.
constexpr std::uint32_t kAcrWritable =
    FLASH_ACR_LATENCY_Msk | kAcrHlfcya | FLASH_ACR_PRFTBE;
} // namespace

// An injected fault stays in force across a reset.
void FlashInterface::reset() {
  acr_ = FLASH_R_ACR_RESET;
}

unsigned FlashInterface::latency() const {
  return (acr_ & FLASH_ACR_LATENCY_Msk) >> FLASH_ACR_LATENCY_Pos;
}

bool FlashInterface::prefetch() const {
  return (acr_ & FLASH_ACR_PRFTBE) != 0;
}

std::uint32_t FlashInterface::read(std::uint32_t offset, unsigned width) {
  std::uint32_t v = 0;
  switch (offset & ~3U) {
  case offsetof(Regs, ACR):
    // PRFTBS follows PRFTBE.
    v = (acr_ & ~FLASH_ACR_PRFTBS) | (prefetch() ? FLASH_ACR_PRFTBS : 0U);
    break;
  case offsetof(Regs, KEYR):
  case offsetof(Regs, OPTKEYR):
    v = 0; // write-only
    break;
  case offsetof(Regs, SR):
    v = FLASH_R_SR_RESET;
    break;
  case offsetof(Regs, CR):
    v = FLASH_R_CR_RESET; // locked: nothing unlocks it
    break;
  case offsetof(Regs, AR):
    v = FLASH_R_AR_RESET;
    break;
  case offsetof(Regs, OBR):
    v = FLASH_R_OBR_RESET;
    break;
  case offsetof(Regs, WRPR):
    v = FLASH_R_WRPR_RESET;
    break;
  default:
    unmodelled(offset, "read");
  }
  return extract_read(v, offset, width);
}

void FlashInterface::write(std::uint32_t offset, std::uint32_t value,
                           unsigned width) {
  if ((offset & ~3U) != offsetof(Regs, ACR)) {
    unmodelled(offset, "write");
  }
  std::uint32_t v = merge_write(acr_, offset, value, width) & kAcrWritable;
  // The fault keeps the old wait states but lets other bits through: with ACR at 0, writing
  // latency 2 with PRFTBE stores PRFTBE alone, so a read-back shows latency 0.
  if (faults_.latency_writes_ignored) {
    v = (v & ~FLASH_ACR_LATENCY_Msk) | (acr_ & FLASH_ACR_LATENCY_Msk);
  }
  acr_ = v;
}

void FlashInterface::archive_state(StateArchive &a) {
  a(faults_, acr_);
}

} // namespace sim
