/*
 * Works out the level of sixteen pins from their modes, the output latch, the peripherals' drives
 * and the outside's levels, and reports each edge. Code that can move a pin takes levels() first,
 * changes its state, then hands the old value to update_levels(), which compares it with the new
 * one and calls the listeners and the EXTI. levels() relies on two masks cached from MODER, so
 * moder_changed() has to run between a change of moder_ and the next call of levels().
 */
#include "gpio.h"

#include "core/state_archive.h"

#include <bit>

#include "exti.h"
#include "stm32f334x8_regs.h"

namespace sim {
namespace {
using Regs = GPIO_TypeDef;
// The resets common to every port (the generated values of port A stand
// for all of them).
constexpr std::uint32_t kOtyperReset = GPIOA_OTYPER_RESET;
constexpr std::uint32_t kOdrReset = GPIOA_ODR_RESET;
constexpr std::uint32_t kLckrReset = GPIOA_LCKR_RESET;
constexpr std::uint32_t kAfrlReset = GPIOA_AFRL_RESET;
constexpr std::uint32_t kAfrhReset = GPIOA_AFRH_RESET;
constexpr std::uint32_t kPinMask = 0xFFFFU; // sixteen pins a port
} // namespace

GpioPort::GpioPort(Machine &m, char letter, const Resets &resets)
    : machine_(m), letter_(letter), resets_(resets) {}

// Silent: no listener and no EXTI call is made here. system_reset() wraps this call to report the
// pins that move.
void GpioPort::reset() {
  moder_ = resets_.moder;
  moder_changed();
  otyper_ = kOtyperReset;
  ospeedr_ = resets_.ospeedr;
  pupdr_ = resets_.pupdr;
  odr_ = kOdrReset;
  lckr_ = kLckrReset;
  afr_ = {kAfrlReset, kAfrhReset};
  alternate_ = 0;
  alternate_driven_ = 0;
  // The outside keeps its levels across a reset of the chip; the bench
  // drives them again at power-up.
  outside_ = 0;
}

void GpioPort::system_reset() {
  // Taken before reset(), which clears both outside_ and the modes that decide the old levels.
  const std::uint32_t before = levels();
  const std::uint32_t outside = outside_;
  reset();
  outside_ = outside;
  update_levels(before);
}

// Pins whose two mode bits equal `mode`, one bit per pin. Kept per MODER
// write: levels() runs on every edge a peripheral drives.
static std::uint32_t pins_in_mode(std::uint32_t moder, unsigned mode) {
  std::uint32_t mask = 0;
  for (int pin = 0; pin < 16; ++pin) {
    // With moder 0x28000000 and mode 2, pins 13 and 14 hold the bits 10, so the mask comes out as
    // 0x6000.
    if (((moder >> (2 * pin)) & 3U) == mode) {
      mask |= 1U << pin;
    }
  }
  return mask;
}

void GpioPort::moder_changed() {
  output_pins_ = pins_in_mode(moder_, static_cast<unsigned>(Mode::Output));
  alternate_pins_ =
      pins_in_mode(moder_, static_cast<unsigned>(Mode::Alternate));
}

// Each pin has one source. With output_pins_ 0x1, odr_ 0x3, alternate_pins_ 0x6, alternate_driven_
// and alternate_ 0x2 and outside_ 0x4, pin 0 comes from the latch, pin 1 from the peripheral and
// pin 2 from outside: 0x7. The inversion sets bits above 15 too, hence the final mask.
std::uint32_t GpioPort::levels() const {
  const std::uint32_t from_peripheral = alternate_pins_ & alternate_driven_;
  const std::uint32_t from_outside = ~(output_pins_ | from_peripheral);
  return ((odr_ & output_pins_) | (alternate_ & from_peripheral) |
          (outside_ & from_outside)) &
         kPinMask;
}

// The same choice as levels() for a single pin, read from moder_ instead of the cached masks; the
// two must agree.
bool GpioPort::level(int pin) const {
  switch (mode(pin)) {
  case Mode::Output:
    return (odr_ >> pin) & 1U;
  case Mode::Alternate:
    if (((alternate_driven_ >> pin) & 1U) != 0U) {
      return (alternate_ >> pin) & 1U;
    }
    break;
  case Mode::Input:
  case Mode::Analog:
    break;
  }
  return (outside_ >> pin) & 1U;
}

void GpioPort::update_levels(std::uint32_t before) {
  const std::uint32_t after = levels();
  // Clears the lowest set bit each round, so pins are reported in ascending order: 0b1010 gives
  // pin 1, then pin 3.
  for (std::uint32_t changed = before ^ after; changed != 0;
       changed &= changed - 1) {
    const int pin = std::countr_zero(changed);
    const bool high = (after >> pin) & 1U;
    notify(pin, high);
    // The Schmitt trigger feeds EXTI in every mode but analogue.
    if (exti_ != nullptr && mode(pin) != Mode::Analog) {
      // mode() is already the new mode here, so a pin just switched to analogue raises no edge.
      exti_->pin_edge(index(), pin, high);
    }
  }
}

// Merges two lists that are each sorted, because both take their numbers from next_order_. Orders
// 0 and 3 for all pins and 1 for this pin are called as 0, 1, 3.
void GpioPort::notify(int pin, bool high) const {
  const std::vector<Listener> &mine = by_pin_[static_cast<std::size_t>(pin)];
  auto a = all_pins_.begin();
  auto p = mine.begin();
  while (a != all_pins_.end() || p != mine.end()) {
    const bool take_all =
        p == mine.end() || (a != all_pins_.end() && a->order < p->order);
    const Listener &l = take_all ? *a++ : *p++;
    l.call(pin, high);
  }
}

void GpioPort::drive_input(int pin, bool high) {
  const std::uint32_t before = levels();
  // Recorded in any mode. On an output pin it causes no edge now, but shows once the pin becomes
  // an input.
  outside_ = high ? (outside_ | (1U << pin)) : (outside_ & ~(1U << pin));
  update_levels(before);
}

void GpioPort::drive_alternate(int pin, bool high) {
  const std::uint32_t before = levels();
  alternate_ = high ? (alternate_ | (1U << pin)) : (alternate_ & ~(1U << pin));
  alternate_driven_ |= 1U << pin;
  update_levels(before);
}

void GpioPort::release_alternate(int pin) {
  const std::uint32_t before = levels();
  // Only the claim on the pin is dropped; the old bit in alternate_ stays and is masked out by
  // levels().
  alternate_driven_ &= ~(1U << pin);
  update_levels(before);
}

std::uint32_t GpioPort::read(std::uint32_t offset, unsigned width) {
  std::uint32_t v = 0;
  switch (offset & ~3U) {
  case offsetof(Regs, MODER):
    v = moder_;
    break;
  case offsetof(Regs, OTYPER):
    v = otyper_;
    break;
  case offsetof(Regs, OSPEEDR):
    v = ospeedr_;
    break;
  case offsetof(Regs, PUPDR):
    v = pupdr_;
    break;
  case offsetof(Regs, IDR): {
    // IDR samples the pin; an analogue pin reads 0.
    v = levels();
    for (int pin = 0; pin < 16; ++pin) {
      if (mode(pin) == Mode::Analog) {
        v &= ~(1U << pin);
      }
    }
    break;
  }
  case offsetof(Regs, ODR):
    v = odr_;
    break;
  case offsetof(Regs, BSRR):
  case offsetof(Regs, BRR):
    v = 0; // write-only
    break;
  case offsetof(Regs, LCKR):
    v = lckr_;
    break;
  case offsetof(Regs, AFR[0]):
    v = afr_[0];
    break;
  case offsetof(Regs, AFR[1]):
    v = afr_[1];
    break;
  default:
    unmodelled(offset, "read");
  }
  return extract_read(v, offset, width);
}

void GpioPort::write(std::uint32_t offset, std::uint32_t value,
                     unsigned width) {
  const std::uint32_t before = levels();
  const std::uint32_t word = offset & ~3U;
  switch (word) {
  case offsetof(Regs, MODER):
    moder_ = merge_write(moder_, offset, value, width);
    moder_changed();
    break;
  case offsetof(Regs, OTYPER):
    otyper_ = merge_write(otyper_, offset, value, width) & kPinMask;
    break;
  case offsetof(Regs, OSPEEDR):
    ospeedr_ = merge_write(ospeedr_, offset, value, width);
    break;
  case offsetof(Regs, PUPDR):
    pupdr_ = merge_write(pupdr_, offset, value, width);
    break;
  case offsetof(Regs, IDR):
    break; // read-only
  case offsetof(Regs, ODR):
    odr_ = merge_write(odr_, offset, value, width) & kPinMask;
    break;
  case offsetof(Regs, BSRR): {
    // Set wins over reset when both bits are written.
    const std::uint32_t v = merge_write(0, offset, value, width);
    // With odr_ 0x2 and v 0x00030001, the upper half clears bits 0 and 1, then the lower half sets
    // bit 0: 0x1.
    odr_ = (odr_ & ~(v >> GPIO_BSRR_BR0_Pos)) | (v & kPinMask);
    break;
  }
  case offsetof(Regs, BRR):
    odr_ &= ~(merge_write(0, offset, value, width) & kPinMask);
    break;
  case offsetof(Regs, LCKR):
    lckr_ = merge_write(lckr_, offset, value, width);
    break;
  case offsetof(Regs, AFR[0]):
    afr_[0] = merge_write(afr_[0], offset, value, width);
    break;
  case offsetof(Regs, AFR[1]):
    afr_[1] = merge_write(afr_[1], offset, value, width);
    break;
  default:
    unmodelled(offset, "write");
  }
  // One comparison serves all registers; a write that moves no pin leaves nothing to report.
  update_levels(before);
}

void GpioPort::archive_state(StateArchive &a) {
  // The cached masks are archived along with moder_, so they stay consistent with it.
  a(moder_, otyper_, ospeedr_, pupdr_, output_pins_, alternate_pins_, odr_,
    lckr_, afr_, outside_, alternate_, alternate_driven_);
}

} // namespace sim
