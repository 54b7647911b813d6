/*
 * Holds the SYSCFG registers as plain words and decodes the EXTI line routing from them. read()
 * and write() both find their word through reg(), and exti_port() picks a line's field out of the
 * EXTICR words that write() has filled.
 */
#include "syscfg.h"

#include "core/state_archive.h"

#include "stm32f334x8_regs.h"

namespace sim {
namespace {
using Regs = SYSCFG_TypeDef;
constexpr unsigned kLinesPerExticr = 4;
// The second field starts where the first one ends, so its position is also the field width.
constexpr unsigned kExticrFieldBits = SYSCFG_EXTICR1_EXTI1_Pos;
constexpr std::uint32_t kExticrWritable =
    SYSCFG_EXTICR1_EXTI0_Msk | SYSCFG_EXTICR1_EXTI1_Msk |
    SYSCFG_EXTICR1_EXTI2_Msk | SYSCFG_EXTICR1_EXTI3_Msk;
} // namespace

void Syscfg::reset() {
  cfgr1_ = SYSCFG_CFGR1_RESET;
  rcr_ = SYSCFG_RCR_RESET;
  exticr_ = {SYSCFG_EXTICR1_RESET, SYSCFG_EXTICR2_RESET, SYSCFG_EXTICR3_RESET,
             SYSCFG_EXTICR4_RESET};
  cfgr2_ = SYSCFG_CFGR2_RESET;
  comp2_csr_ = SYSCFG_COMP2_CSR_RESET;
  comp4_csr_ = SYSCFG_COMP4_CSR_RESET;
  comp6_csr_ = SYSCFG_COMP6_CSR_RESET;
  opamp2_csr_ = SYSCFG_OPAMP2_CSR_RESET;
  cfgr3_ = SYSCFG_CFGR3_RESET;
}

unsigned Syscfg::exti_port(int line) const {
  const auto l = static_cast<unsigned>(line);
  return (exticr_[l / kLinesPerExticr] >>
          (kExticrFieldBits * (l % kLinesPerExticr))) &
         SYSCFG_EXTICR1_EXTI0_Msk;
}

std::uint32_t *Syscfg::reg(std::uint32_t offset) {
  // An offset inside a word finds that word; the callers pass the full offset on to pick the
  // bytes.
  switch (offset & ~3U) {
  case offsetof(Regs, CFGR1):
    return &cfgr1_;
  case offsetof(Regs, RCR):
    return &rcr_;
  case offsetof(Regs, EXTICR[0]):
    return &exticr_[0];
  case offsetof(Regs, EXTICR[1]):
    return &exticr_[1];
  case offsetof(Regs, EXTICR[2]):
    return &exticr_[2];
  case offsetof(Regs, EXTICR[3]):
    return &exticr_[3];
  case offsetof(Regs, CFGR2):
    return &cfgr2_;
  case offsetof(Regs, COMP2_CSR):
    return &comp2_csr_;
  case offsetof(Regs, COMP4_CSR):
    return &comp4_csr_;
  case offsetof(Regs, COMP6_CSR):
    return &comp6_csr_;
  case offsetof(Regs, OPAMP2_CSR):
    return &opamp2_csr_;
  case offsetof(Regs, CFGR3):
    return &cfgr3_;
  default:
    return nullptr;
  }
}

std::uint32_t Syscfg::read(std::uint32_t offset, unsigned width) {
  const std::uint32_t *r = reg(offset);
  if (r == nullptr) {
    unmodelled(offset, "read");
  }
  return extract_read(*r, offset, width);
}

void Syscfg::write(std::uint32_t offset, std::uint32_t value, unsigned width) {
  std::uint32_t *r = reg(offset);
  if (r == nullptr) {
    unmodelled(offset, "write");
  }
  *r = merge_write(*r, offset, value, width);
  // The address tells whether the word is one of the four EXTICR ones. Those lose the bits outside
  // their fields, while the other registers keep all that was written.
  if (r >= &exticr_.front() && r <= &exticr_.back()) {
    *r &= kExticrWritable;
  }
}

void Syscfg::archive_state(StateArchive &a) {
  a(cfgr1_, rcr_, cfgr2_, cfgr3_, exticr_, comp2_csr_, comp4_csr_, comp6_csr_,
    opamp2_csr_);
}

} // namespace sim
