/*
 * Turns pin edges and software triggers into pending bits, and pending bits into interrupt lines.
 * An edge passes the port selection, the rising or falling trigger choice and the mask before it
 * reaches pr_; register writes change those same masks and pending bits. Both paths end in
 * update_lines(), which derives the line levels from pr_ and imr_.
 */
#include "exti.h"

#include "core/state_archive.h"

#include "stm32f334x8_regs.h"
#include "syscfg.h"

namespace sim {
namespace {
using Regs = EXTI_TypeDef;

// The GPIO lines each interrupt line serves, in the block table's order.
constexpr std::array<std::uint32_t, 7> kLinesOfIrq = {
    1U << 0, 1U << 1, 1U << 2, 1U << 3, 1U << 4,
    0x03E0U, // lines 5 to 9
    0xFC00U, // lines 10 to 15
};
} // namespace

void Exti::reset() {
  imr_ = EXTI_IMR1_RESET;
  emr_ = EXTI_EMR1_RESET;
  rtsr_ = EXTI_RTSR1_RESET;
  ftsr_ = EXTI_FTSR1_RESET;
  swier_ = EXTI_SWIER1_RESET;
  pr_ = EXTI_PR1_RESET;
  imr2_ = EXTI_IMR2_RESET;
  emr2_ = EXTI_EMR2_RESET;
  rtsr2_ = EXTI_RTSR2_RESET;
  ftsr2_ = EXTI_FTSR2_RESET;
  pr2_ = EXTI_PR2_RESET;
  latched_ = {};
}

// Drops edges from a port other than the one selected for this pin number, since equal pins of all
// ports share one line.
void Exti::pin_edge(int port, int pin, bool rising) {
  if (syscfg_.exti_port(pin) != static_cast<unsigned>(port)) {
    return;
  }
  const std::uint32_t bit = 1U << pin;
  const bool triggers = rising ? (rtsr_ & bit) != 0 : (ftsr_ & bit) != 0;
  if (!triggers) {
    return;
  }
  if ((imr_ & bit) != 0) {
    // Counts only edges that make the line newly pending; further edges before software clears the
    // bit merge into the same interrupt.
    if ((pr_ & bit) == 0) {
      ++latched_[static_cast<std::size_t>(pin)];
    }
    pr_ |= bit;
    update_lines();
  }
}

void Exti::update_lines() {
  for (std::size_t i = 0; i < kLinesOfIrq.size(); ++i) {
    set_irq(i, (pr_ & imr_ & kLinesOfIrq[i]) != 0);
  }
}

std::uint32_t Exti::read(std::uint32_t offset, unsigned width) {
  std::uint32_t v = 0;
  switch (offset & ~3U) {
  case offsetof(Regs, IMR1):
    v = imr_;
    break;
  case offsetof(Regs, EMR1):
    v = emr_;
    break;
  case offsetof(Regs, RTSR1):
    v = rtsr_;
    break;
  case offsetof(Regs, FTSR1):
    v = ftsr_;
    break;
  case offsetof(Regs, SWIER1):
    v = swier_;
    break;
  case offsetof(Regs, PR1):
    v = pr_;
    break;
  case offsetof(Regs, IMR2):
    v = imr2_;
    break;
  case offsetof(Regs, EMR2):
    v = emr2_;
    break;
  case offsetof(Regs, RTSR2):
    v = rtsr2_;
    break;
  case offsetof(Regs, FTSR2):
    v = ftsr2_;
    break;
  case offsetof(Regs, SWIER2):
    v = 0;
    break;
  case offsetof(Regs, PR2):
    v = pr2_;
    break;
  default:
    unmodelled(offset, "read");
  }
  return extract_read(v, offset, width);
}

void Exti::write(std::uint32_t offset, std::uint32_t value, unsigned width) {
  // Registers where a 1 means set or clear use v, with unwritten bytes as 0; plain registers use
  // put, which keeps their unwritten bytes.
  const std::uint32_t v = merge_write(0, offset, value, width);
  auto put = [&](std::uint32_t &r) {
    r = merge_write(r, offset, value, width);
  };
  switch (offset & ~3U) {
  case offsetof(Regs, IMR1):
    put(imr_);
    break;
  case offsetof(Regs, EMR1):
    put(emr_);
    break;
  case offsetof(Regs, RTSR1):
    put(rtsr_);
    break;
  case offsetof(Regs, FTSR1):
    put(ftsr_);
    break;
  case offsetof(Regs, SWIER1): {
    // Software trigger: a 0 to 1 transition sets the pending bit.
    const std::uint32_t rise = v & ~swier_;
    // Writing 0 does not clear a bit here. With swier_ at 0x1, writing 0x3 gives a rise of 0x2
    // only. A rise on a masked line is remembered in swier_ but sets nothing pending, so it cannot
    // trigger again until PR1 clears it.
    swier_ |= v;
    pr_ |= rise & imr_;
    break;
  }
  case offsetof(Regs, PR1):
    pr_ &= ~v; // write 1 to clear; clearing also clears SWIER
    swier_ &= ~v;
    break;
  case offsetof(Regs, IMR2):
    put(imr2_);
    break;
  case offsetof(Regs, EMR2):
    put(emr2_);
    break;
  case offsetof(Regs, RTSR2):
    put(rtsr2_);
    break;
  case offsetof(Regs, FTSR2):
    put(ftsr2_);
    break;
  case offsetof(Regs, SWIER2):
    break;
  case offsetof(Regs, PR2):
    pr2_ &= ~v;
    break;
  default:
    unmodelled(offset, "write");
  }
  // Runs after any write, as a changed mask alone can raise or drop a line.
  update_lines();
}

void Exti::archive_state(StateArchive &a) {
  a(imr_, emr_, rtsr_, ftsr_, swier_, pr_, imr2_, emr2_, rtsr2_, ftsr2_, pr2_,
    latched_);
}

} // namespace sim
