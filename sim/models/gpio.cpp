#include "gpio.h"

#include <cstdio>

namespace sim {

GpioPort::GpioPort(Machine &m, char letter, std::uint32_t base,
                   std::uint32_t moder_reset, std::uint32_t ospeedr_reset,
                   std::uint32_t pupdr_reset)
    : machine_(m), letter_(letter), base_(base), moder_reset_(moder_reset),
      ospeedr_reset_(ospeedr_reset), pupdr_reset_(pupdr_reset) {
  std::snprintf(name_, sizeof name_, "GPIO%c", letter);
}

void GpioPort::reset() {
  moder_ = moder_reset_;
  moder_changed();
  otyper_ = 0;
  ospeedr_ = ospeedr_reset_;
  pupdr_ = pupdr_reset_;
  odr_ = 0;
  lckr_ = 0;
  afr_ = {};
  alternate_ = 0;
  alternate_driven_ = 0;
  // The outside keeps its levels across a reset of the chip; the bench
  // drives them again at power-up.
  outside_ = 0;
}

// Pins whose two mode bits equal `mode`, one bit per pin. Kept per MODER
// write: levels() runs on every edge a peripheral drives.
static std::uint32_t pins_in_mode(std::uint32_t moder, unsigned mode) {
  std::uint32_t mask = 0;
  for (int pin = 0; pin < 16; ++pin) {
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

std::uint32_t GpioPort::levels() const {
  const std::uint32_t from_peripheral = alternate_pins_ & alternate_driven_;
  const std::uint32_t from_outside = ~(output_pins_ | from_peripheral);
  return ((odr_ & output_pins_) | (alternate_ & from_peripheral) |
          (outside_ & from_outside)) &
         0xFFFFU;
}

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
  std::uint32_t changed = before ^ after;
  for (int pin = 0; changed != 0; ++pin, changed >>= 1) {
    if ((changed & 1U) == 0) {
      continue;
    }
    const bool high = (after >> pin) & 1U;
    notify(pin, high);
    // The Schmitt trigger feeds EXTI in every mode but analogue.
    if (exti_ != nullptr && mode(pin) != Mode::Analog) {
      exti_->pin_edge(index(), pin, high);
    }
  }
}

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
  outside_ = high ? (outside_ | (1U << pin)) : (outside_ & ~(1U << pin));
  update_levels(before);
}

void GpioPort::drive_alternate(int pin, bool high) {
  const std::uint32_t before = levels();
  alternate_ = high ? (alternate_ | (1U << pin)) : (alternate_ & ~(1U << pin));
  alternate_driven_ |= 1U << pin;
  update_levels(before);
}

std::uint32_t GpioPort::read(std::uint32_t offset, unsigned width) {
  std::uint32_t v = 0;
  switch (offset & ~3U) {
  case 0x00:
    v = moder_;
    break;
  case 0x04:
    v = otyper_;
    break;
  case 0x08:
    v = ospeedr_;
    break;
  case 0x0C:
    v = pupdr_;
    break;
  case 0x10: {
    // IDR samples the pin; an analogue pin reads 0.
    v = levels();
    for (int pin = 0; pin < 16; ++pin) {
      if (mode(pin) == Mode::Analog) {
        v &= ~(1U << pin);
      }
    }
    break;
  }
  case 0x14:
    v = odr_;
    break;
  case 0x18:
  case 0x28:
    v = 0; // write-only
    break;
  case 0x1C:
    v = lckr_;
    break;
  case 0x20:
    v = afr_[0];
    break;
  case 0x24:
    v = afr_[1];
    break;
  default:
    machine_.bus_error(base_ + offset, "read");
  }
  return extract_read(v, offset, width);
}

void GpioPort::write(std::uint32_t offset, std::uint32_t value,
                     unsigned width) {
  const std::uint32_t before = levels();
  const std::uint32_t word = offset & ~3U;
  switch (word) {
  case 0x00:
    moder_ = merge_write(moder_, offset, value, width);
    moder_changed();
    break;
  case 0x04:
    otyper_ = merge_write(otyper_, offset, value, width) & 0xFFFFU;
    break;
  case 0x08:
    ospeedr_ = merge_write(ospeedr_, offset, value, width);
    break;
  case 0x0C:
    pupdr_ = merge_write(pupdr_, offset, value, width);
    break;
  case 0x10:
    break; // IDR is read-only
  case 0x14:
    odr_ = merge_write(odr_, offset, value, width) & 0xFFFFU;
    break;
  case 0x18: {
    // Set wins over reset when both bits are written.
    const std::uint32_t v = merge_write(0, offset, value, width);
    odr_ = (odr_ & ~(v >> 16)) | (v & 0xFFFFU);
    break;
  }
  case 0x28:
    odr_ &= ~(merge_write(0, offset, value, width) & 0xFFFFU);
    break;
  case 0x1C:
    lckr_ = merge_write(lckr_, offset, value, width);
    break;
  case 0x20:
    afr_[0] = merge_write(afr_[0], offset, value, width);
    break;
  case 0x24:
    afr_[1] = merge_write(afr_[1], offset, value, width);
    break;
  default:
    machine_.bus_error(base_ + offset, "write");
  }
  update_levels(before);
}

void Syscfg::reset() {
  cfgr1_ = rcr_ = cfgr2_ = cfgr3_ = 0;
  exticr_ = {};
  other_ = {};
}

std::uint32_t Syscfg::read(std::uint32_t offset, unsigned width) {
  std::uint32_t v = 0;
  const std::uint32_t word = offset & ~3U;
  if (word == 0x00) {
    v = cfgr1_;
  } else if (word == 0x04) {
    v = rcr_;
  } else if (word >= 0x08 && word <= 0x14) {
    v = exticr_[(word - 0x08) / 4];
  } else if (word == 0x18) {
    v = cfgr2_;
  } else if (word == 0x50) {
    v = cfgr3_;
  } else if (word >= 0x20 && word < 0x40) {
    v = other_[(word - 0x20) / 4];
  } else {
    Machine::current().bus_error(0x40010000U + offset, "read");
  }
  return extract_read(v, offset, width);
}

void Syscfg::write(std::uint32_t offset, std::uint32_t value, unsigned width) {
  const std::uint32_t word = offset & ~3U;
  auto put = [&](std::uint32_t &r) {
    r = merge_write(r, offset, value, width);
  };
  if (word == 0x00) {
    put(cfgr1_);
  } else if (word == 0x04) {
    put(rcr_);
  } else if (word >= 0x08 && word <= 0x14) {
    put(exticr_[(word - 0x08) / 4]);
    exticr_[(word - 0x08) / 4] &= 0xFFFFU;
  } else if (word == 0x18) {
    put(cfgr2_);
  } else if (word == 0x50) {
    put(cfgr3_);
  } else if (word >= 0x20 && word < 0x40) {
    put(other_[(word - 0x20) / 4]);
  } else {
    Machine::current().bus_error(0x40010000U + offset, "write");
  }
}

void Exti::reset() {
  imr_ = 0x1F800000U;
  emr_ = rtsr_ = ftsr_ = swier_ = pr_ = 0;
  imr2_ = 0xFFFFFFFCU;
  emr2_ = rtsr2_ = ftsr2_ = pr2_ = 0;
  latched_ = {};
}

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
    if ((pr_ & bit) == 0) {
      ++latched_[pin];
    }
    pr_ |= bit;
    update_lines();
  }
}

void Exti::update_lines() {
  auto any = [&](std::uint32_t mask) { return (pr_ & imr_ & mask) != 0; };
  ExceptionModel &ex = machine_.exceptions();
  ex.set_line(6, any(1U << 0));
  ex.set_line(7, any(1U << 1));
  ex.set_line(8, any(1U << 2));
  ex.set_line(9, any(1U << 3));
  ex.set_line(10, any(1U << 4));
  ex.set_line(23, any(0x3E0U));
  ex.set_line(40, any(0xFC00U));
}

std::uint32_t Exti::read(std::uint32_t offset, unsigned width) {
  std::uint32_t v = 0;
  switch (offset & ~3U) {
  case 0x00:
    v = imr_;
    break;
  case 0x04:
    v = emr_;
    break;
  case 0x08:
    v = rtsr_;
    break;
  case 0x0C:
    v = ftsr_;
    break;
  case 0x10:
    v = swier_;
    break;
  case 0x14:
    v = pr_;
    break;
  case 0x20:
    v = imr2_;
    break;
  case 0x24:
    v = emr2_;
    break;
  case 0x28:
    v = rtsr2_;
    break;
  case 0x2C:
    v = ftsr2_;
    break;
  case 0x30:
    v = 0;
    break;
  case 0x34:
    v = pr2_;
    break;
  default:
    machine_.bus_error(0x40010400U + offset, "read");
  }
  return extract_read(v, offset, width);
}

void Exti::write(std::uint32_t offset, std::uint32_t value, unsigned width) {
  const std::uint32_t v = merge_write(0, offset, value, width);
  auto put = [&](std::uint32_t &r) {
    r = merge_write(r, offset, value, width);
  };
  switch (offset & ~3U) {
  case 0x00:
    put(imr_);
    break;
  case 0x04:
    put(emr_);
    break;
  case 0x08:
    put(rtsr_);
    break;
  case 0x0C:
    put(ftsr_);
    break;
  case 0x10: {
    // Software trigger: a 0 to 1 transition sets the pending bit.
    const std::uint32_t rise = v & ~swier_;
    swier_ |= v;
    pr_ |= rise & imr_;
    break;
  }
  case 0x14:
    pr_ &= ~v; // write 1 to clear; clearing also clears SWIER
    swier_ &= ~v;
    break;
  case 0x20:
    put(imr2_);
    break;
  case 0x24:
    put(emr2_);
    break;
  case 0x28:
    put(rtsr2_);
    break;
  case 0x2C:
    put(ftsr2_);
    break;
  case 0x30:
    break;
  case 0x34:
    pr2_ &= ~v;
    break;
  default:
    machine_.bus_error(0x40010400U + offset, "write");
  }
  update_lines();
}

} // namespace sim
