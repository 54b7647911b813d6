#include "system_control.h"

namespace sim {
namespace {
constexpr std::uint32_t kSysTick = 0x010;
constexpr std::uint32_t kNvicIser = 0x100;
constexpr std::uint32_t kNvicIcer = 0x180;
constexpr std::uint32_t kNvicIspr = 0x200;
constexpr std::uint32_t kNvicIcpr = 0x280;
constexpr std::uint32_t kNvicIabr = 0x300;
constexpr std::uint32_t kNvicIpr = 0x400;
constexpr std::uint32_t kScb = 0xD00;
constexpr int kIrqs = 82;
} // namespace

SystemControl::SystemControl(Machine &m)
    : machine_(m), wrap_(m.scheduler(), [this] { systick_wrap(); }) {}

void SystemControl::reset() {
  wrap_.cancel();
  ctrl_ = 0;
  load_ = 0;
  countflag_ = false;
  epoch_ = 0;
  epoch_value_ = 0;
  wraps_ = 0;
  aircr_ = 0xFA050000U;
  scr_ = 0;
  ccr_ = 0x200;
  cpacr_ = 0;
  vtor_ = 0;
}

Time SystemControl::systick_period() const {
  return cycles(static_cast<std::uint64_t>(load_) + 1U,
                machine_.core_hz() / ((ctrl_ & 4U) ? 1U : 8U));
}

std::uint32_t SystemControl::systick_value() const {
  if (!systick_running()) {
    return epoch_value_;
  }
  const std::uint64_t hz = machine_.core_hz() / ((ctrl_ & 4U) ? 1U : 8U);
  const std::uint64_t elapsed = (machine_.now() - epoch_) * hz / kSecond;
  // Counts down from epoch_value_ to 0, then reloads.
  if (elapsed <= epoch_value_) {
    return static_cast<std::uint32_t>(epoch_value_ - elapsed);
  }
  const std::uint64_t period = static_cast<std::uint64_t>(load_) + 1U;
  const std::uint64_t past = (elapsed - epoch_value_ - 1U) % period;
  return static_cast<std::uint32_t>(load_ - past);
}

void SystemControl::restart_systick() {
  wrap_.cancel();
  if (!systick_running() || load_ == 0) {
    return;
  }
  // The counter reaches 0 after epoch_value_ counts (or reloads at once).
  const std::uint64_t hz = machine_.core_hz() / ((ctrl_ & 4U) ? 1U : 8U);
  // From 0 the next clock reloads, then LOAD counts reach 0 again.
  const std::uint64_t counts =
      epoch_value_ == 0 ? static_cast<std::uint64_t>(load_) + 1U : epoch_value_;
  wrap_.arm_at(epoch_ + cycles(counts, hz));
}

void SystemControl::systick_wrap() {
  ++wraps_;
  countflag_ = true;
  if (ctrl_ & 2U) {
    machine_.exceptions().set_pending(kSysTickException);
  }
  epoch_ = machine_.now();
  epoch_value_ = 0;
  wrap_.arm_at(epoch_ + systick_period());
}

std::uint32_t SystemControl::peek(std::uint32_t offset, unsigned width) {
  if ((offset & ~3U) == kSysTick) {
    // COUNTFLAG stays set.
    return extract_read(ctrl_ | (countflag_ ? (1U << 16) : 0U), offset, width);
  }
  return read(offset, width);
}

std::uint32_t SystemControl::read(std::uint32_t offset, unsigned width) {
  const std::uint32_t word = offset & ~3U;
  std::uint32_t v = 0;
  if (word >= kNvicIpr && word < kNvicIpr + kIrqs) {
    v = 0;
    for (unsigned i = 0; i < 4; ++i) {
      const int irq = static_cast<int>(word - kNvicIpr + i);
      if (irq < kIrqs) {
        v |= static_cast<std::uint32_t>(
                 machine_.exceptions().priority_byte(16 + irq))
             << (8 * i);
      }
    }
    return extract_read(v, offset, width);
  }
  if (word >= kScb + 0x18 && word < kScb + 0x24) {
    for (unsigned i = 0; i < 4; ++i) {
      const int e = static_cast<int>(word - (kScb + 0x18) + i) + 4;
      v |= static_cast<std::uint32_t>(machine_.exceptions().priority_byte(e))
           << (8 * i);
    }
    return extract_read(v, offset, width);
  }
  auto bits_of = [&](std::uint32_t base, auto pred) {
    const unsigned first = (word - base) * 8U;
    std::uint32_t r = 0;
    for (unsigned b = 0; b < 32; ++b) {
      const unsigned irq = first + b;
      if (irq < kIrqs && pred(static_cast<int>(irq))) {
        r |= 1U << b;
      }
    }
    return r;
  };
  ExceptionModel &ex = machine_.exceptions();
  switch (word) {
  case kSysTick + 0x0:
    v = ctrl_ | (countflag_ ? (1U << 16) : 0U);
    countflag_ = false;
    break;
  case kSysTick + 0x4:
    v = load_;
    break;
  case kSysTick + 0x8:
    v = systick_value();
    break;
  case kSysTick + 0xC:
    v = 0x40000000U | 999U; // no exact 10 ms reference
    break;
  case kScb + 0x00:
    v = 0x410FC241U; // Cortex-M4 r0p1
    break;
  case kScb + 0x04: {
    v = static_cast<std::uint32_t>(ex.current());
    if (ex.pending(kSysTickException)) {
      v |= 1U << 26;
    }
    break;
  }
  case kScb + 0x08:
    v = vtor_;
    break;
  case kScb + 0x0C:
    v = 0xFA050000U | (ex.prigroup() << 8);
    break;
  case kScb + 0x10:
    v = scr_;
    break;
  case kScb + 0x14:
    v = ccr_;
    break;
  case kScb + 0x88:
    v = cpacr_;
    break;
  default:
    if (word >= kNvicIser && word < kNvicIser + 12) {
      v = bits_of(kNvicIser, [&](int i) { return ex.enabled(16 + i); });
    } else if (word >= kNvicIcer && word < kNvicIcer + 12) {
      v = bits_of(kNvicIcer, [&](int i) { return ex.enabled(16 + i); });
    } else if (word >= kNvicIspr && word < kNvicIspr + 12) {
      v = bits_of(kNvicIspr, [&](int i) { return ex.pending(16 + i); });
    } else if (word >= kNvicIcpr && word < kNvicIcpr + 12) {
      v = bits_of(kNvicIcpr, [&](int i) { return ex.pending(16 + i); });
    } else if (word >= kNvicIabr && word < kNvicIabr + 12) {
      v = bits_of(kNvicIabr, [&](int i) { return ex.active(16 + i); });
    } else if (word >= kScb + 0x24 && word < kScb + 0x40) {
      v = 0; // fault status: no fault is ever raised
    } else {
      machine_.bus_error(0xE000E000U + offset, "read");
    }
  }
  return extract_read(v, offset, width);
}

void SystemControl::write(std::uint32_t offset, std::uint32_t value,
                          unsigned width) {
  const std::uint32_t word = offset & ~3U;
  ExceptionModel &ex = machine_.exceptions();
  if (word >= kNvicIpr && word < kNvicIpr + kIrqs) {
    for (unsigned i = 0; i < 4; ++i) {
      const std::uint32_t byte_off = word + i;
      if (byte_off < offset || byte_off >= offset + width) {
        continue;
      }
      const int irq = static_cast<int>(byte_off - kNvicIpr);
      if (irq < kIrqs) {
        ex.set_priority_byte(16 + irq, static_cast<std::uint8_t>(
                                           value >> (8 * (byte_off - offset))));
      }
    }
    return;
  }
  if (word >= kScb + 0x18 && word < kScb + 0x24) {
    for (unsigned i = 0; i < 4; ++i) {
      const std::uint32_t byte_off = word + i;
      if (byte_off < offset || byte_off >= offset + width) {
        continue;
      }
      const int e = static_cast<int>(byte_off - (kScb + 0x18)) + 4;
      ex.set_priority_byte(
          e, static_cast<std::uint8_t>(value >> (8 * (byte_off - offset))));
    }
    return;
  }
  const std::uint32_t v = merge_write(0, offset, value, width);
  auto for_bits = [&](std::uint32_t base, auto action) {
    const unsigned first = (word - base) * 8U;
    for (unsigned b = 0; b < 32; ++b) {
      const unsigned irq = first + b;
      if ((v >> b) & 1U && irq < kIrqs) {
        action(static_cast<int>(irq));
      }
    }
  };
  switch (word) {
  case kSysTick + 0x0: {
    const bool was_running = systick_running();
    const std::uint32_t current = systick_value();
    ctrl_ = v & 7U;
    if (systick_running() && !was_running) {
      epoch_ = machine_.now();
      epoch_value_ = current;
    } else if (!systick_running() && was_running) {
      epoch_value_ = current;
    }
    restart_systick();
    return;
  }
  case kSysTick + 0x4:
    load_ = v & 0x00FFFFFFU;
    return;
  case kSysTick + 0x8:
    // Any write clears the counter and COUNTFLAG; it reloads on the next
    // clock.
    countflag_ = false;
    epoch_ = machine_.now();
    epoch_value_ = 0;
    restart_systick();
    return;
  case kScb + 0x04:
    if (v & (1U << 31)) {
      ex.set_pending(kNmiException);
    }
    if (v & (1U << 28)) {
      ex.set_pending(kPendSVException);
    }
    if (v & (1U << 27)) {
      ex.clear_pending(kPendSVException);
    }
    if (v & (1U << 26)) {
      ex.set_pending(kSysTickException);
    }
    if (v & (1U << 25)) {
      ex.clear_pending(kSysTickException);
    }
    return;
  case kScb + 0x08:
    vtor_ = v & 0xFFFFFF80U;
    return;
  case kScb + 0x0C:
    // Writes without the key are ignored.
    if ((v >> 16) == 0x05FAU) {
      ex.set_prigroup((v >> 8) & 7U);
    }
    return;
  case kScb + 0x10:
    scr_ = v;
    return;
  case kScb + 0x14:
    ccr_ = v;
    return;
  case kScb + 0x88:
    cpacr_ = v & 0x00F00000U;
    return;
  default:
    if (word >= kNvicIser && word < kNvicIser + 12) {
      for_bits(kNvicIser, [&](int i) { ex.set_enabled(i, true); });
    } else if (word >= kNvicIcer && word < kNvicIcer + 12) {
      for_bits(kNvicIcer, [&](int i) { ex.set_enabled(i, false); });
    } else if (word >= kNvicIspr && word < kNvicIspr + 12) {
      for_bits(kNvicIspr, [&](int i) { ex.set_pending(16 + i); });
    } else if (word >= kNvicIcpr && word < kNvicIcpr + 12) {
      for_bits(kNvicIcpr, [&](int i) { ex.clear_pending(16 + i); });
    } else {
      machine_.bus_error(0xE000E000U + offset, "write");
    }
  }
}

} // namespace sim
