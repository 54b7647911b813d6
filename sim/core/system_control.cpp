/*
 * Answers reads and writes of the core's system control space: SysTick, the NVIC and the SCB.
 * Interrupt enables, pending and active bits, priorities and the priority grouping live in the
 * machine's exception model, and accesses here translate register bits and bytes to and from it.
 * The SysTick counter is never stepped: its value is worked out from a base time, the count held
 * at that time and the clock. A timer is armed for the moment the count reaches 0, so code that
 * moves the base must also re-arm the timer. Debug registers are passed on to the debug unit, if
 * one is attached.
 */
#include "system_control.h"

#include "state_archive.h"

#include "cortex_m4.h"
#include "stm32f334x8_regs.h"

namespace sim {
namespace {
// Offsets in the system control space, from the architecture's layout.
constexpr std::uint32_t kSysTick = SysTick_BASE - SCS_BASE;
constexpr std::uint32_t kNvic = NVIC_BASE - SCS_BASE;
constexpr std::uint32_t kNvicIser = kNvic + offsetof(NVIC_Type, ISER);
constexpr std::uint32_t kNvicIcer = kNvic + offsetof(NVIC_Type, ICER);
constexpr std::uint32_t kNvicIspr = kNvic + offsetof(NVIC_Type, ISPR);
constexpr std::uint32_t kNvicIcpr = kNvic + offsetof(NVIC_Type, ICPR);
constexpr std::uint32_t kNvicIabr = kNvic + offsetof(NVIC_Type, IABR);
constexpr std::uint32_t kNvicIpr = kNvic + offsetof(NVIC_Type, IP);
constexpr std::uint32_t kScb = SCB_BASE - SCS_BASE;
constexpr std::uint32_t kShp = kScb + offsetof(SCB_Type, SHP);
constexpr std::uint32_t kShcsr = kScb + offsetof(SCB_Type, SHCSR);
// Also the end of the range, starting at kShcsr, that reads as 0.
constexpr std::uint32_t kFeatures = kScb + offsetof(SCB_Type, PFR);
constexpr std::uint32_t kCtrl = kSysTick + offsetof(SysTick_Type, CTRL),
                        kLoad = kSysTick + offsetof(SysTick_Type, LOAD),
                        kVal = kSysTick + offsetof(SysTick_Type, VAL),
                        kCalib = kSysTick + offsetof(SysTick_Type, CALIB);
constexpr std::uint32_t kCpuid = kScb + offsetof(SCB_Type, CPUID),
                        kIcsr = kScb + offsetof(SCB_Type, ICSR),
                        kVtor = kScb + offsetof(SCB_Type, VTOR),
                        kAircr = kScb + offsetof(SCB_Type, AIRCR),
                        kScr = kScb + offsetof(SCB_Type, SCR),
                        kCcr = kScb + offsetof(SCB_Type, CCR),
                        kCpacr = kScb + offsetof(SCB_Type, CPACR);
constexpr int kIrqs = DEVICE_IRQ_COUNT;
// Bytes of the NVIC's bit registers that cover the device's interrupts.
constexpr std::uint32_t kNvicBitBytes = (kIrqs + 31) / 32 * 4;
// The first system exception with a priority byte in SHPR1 (MemManage).
constexpr int kFirstShpException = 4;
} // namespace

// The timer's callback holds this object's address, so the object must stay where it was built.
SystemControl::SystemControl(Machine &m)
    : machine_(m), wrap_(m.scheduler(), [this] { systick_wrap(); }) {}

// Cancelling the timer keeps a tick armed before the reset from firing after it. The debug unit
// stays attached, and the exception model's state is not touched here.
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

bool SystemControl::counts_time(std::uint32_t offset) const {
  // VAL counts; CTRL's COUNTFLAG only changes when the counter reaches 0.
  const std::uint32_t word = offset & ~3U;
  // Comparing the aligned word makes a byte or halfword access to CTRL or VAL count as well; LOAD
  // and CALIB do not.
  return word == kSysTick + 0x0 || word == kSysTick + 0x8;
}

// A full period is LOAD + 1 counts, as the reload takes one itself. CTRL bit 2 selects the core
// clock, otherwise an eighth of it: LOAD 71999 at 72 MHz gives 1 ms with the bit set and 8 ms
// without.
Time SystemControl::systick_period() const {
  return cycles(static_cast<std::uint64_t>(load_) + 1U,
                machine_.core_hz() / ((ctrl_ & 4U) ? 1U : 8U));
}

// While the counter is stopped, epoch_value_ is the frozen count itself and time does not matter.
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
  // Past the first 0 the count repeats every LOAD + 1 clocks. With LOAD 9 and a base count of 0, 1
  // elapsed clock gives 9, 10 give 0 and 11 give 9 again.
  const std::uint64_t period = static_cast<std::uint64_t>(load_) + 1U;
  const std::uint64_t past = (elapsed - epoch_value_ - 1U) % period;
  return static_cast<std::uint32_t>(load_ - past);
}

// Arms the timer from the base pair, so epoch_ and epoch_value_ must be up to date before the
// call. A stopped counter or a LOAD of 0 leaves it unarmed, and no tick comes.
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
  // The base moves to this zero, so elapsed time is measured from the latest wrap and the next one
  // falls a whole period later.
  epoch_ = machine_.now();
  epoch_value_ = 0;
  wrap_.arm_at(epoch_ + systick_period());
}

// Looks at a register without the side effects of a read. COUNTFLAG is the only field of this
// class that read() changes, so CTRL is answered here and the other words can go through read().
std::uint32_t SystemControl::peek(std::uint32_t offset, unsigned width) {
  if (debug_register(offset)) {
    return extract_read(
        debug_->read_control(offset - DebugUnit::kControlOffset, true), offset,
        width);
  }
  if ((offset & ~3U) == kCtrl) {
    // COUNTFLAG stays set.
    return extract_read(ctrl_ | (countflag_ ? (1U << 16) : 0U), offset, width);
  }
  return read(offset, width);
}

std::uint32_t SystemControl::read(std::uint32_t offset, unsigned width) {
  // Narrower reads of CTRL take the switch below, which must give the same value and clear
  // COUNTFLAG the same way.
  if (offset == kCtrl && width == 4) {
    // The HAL's time-outs read it at every look of their waits.
    const std::uint32_t v = ctrl_ | (countflag_ ? (1U << 16) : 0U);
    countflag_ = false;
    return v;
  }
  const std::uint32_t word = offset & ~3U;
  std::uint32_t v = 0;
  if (debug_register(offset)) {
    return extract_read(
        debug_->read_control(offset - DebugUnit::kControlOffset, false), offset,
        width);
  }
  if (word >= kNvicIpr && word < kNvicIpr + kIrqs) {
    v = 0;
    for (unsigned i = 0; i < 4; ++i) {
      const int irq = static_cast<int>(word - kNvicIpr + i);
      // The last priority word may reach beyond the device's interrupts; those bytes read as 0.
      if (irq < kIrqs) {
        v |= static_cast<std::uint32_t>(
                 machine_.exceptions().priority_byte(exception_of(irq)))
             << (8 * i);
      }
    }
    return extract_read(v, offset, width);
  }
  // One priority byte per system exception, from 4 upwards: byte 11 of the range is exception 15,
  // SysTick.
  if (word >= kShp && word < kShcsr) {
    for (unsigned i = 0; i < 4; ++i) {
      const int e = static_cast<int>(word - kShp + i) + kFirstShpException;
      v |= static_cast<std::uint32_t>(machine_.exceptions().priority_byte(e))
           << (8 * i);
    }
    return extract_read(v, offset, width);
  }
  // Gathers one state bit for each of the 32 interrupts the word covers. The second word of a bank
  // starts at interrupt 32, so its bit 5 is interrupt 37; bits beyond the device's interrupts stay
  // 0.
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
  case kCtrl:
    v = ctrl_ | (countflag_ ? (1U << 16) : 0U);
    countflag_ = false;
    break;
  case kLoad:
    v = load_;
    break;
  case kVal:
    v = systick_value();
    break;
  case kCalib:
    v = 0x40000000U | 999U; // no exact 10 ms reference
    break;
  case kCpuid:
    v = 0x410FC241U; // Cortex-M4 r0p1
    break;
  case kIcsr: {
    v = static_cast<std::uint32_t>(ex.current());
    if (ex.pending(kSysTickException)) {
      v |= 1U << 26;
    }
    break;
  }
  case kVtor:
    v = vtor_;
    break;
  case kAircr:
    // The grouping is taken from the exception model, which holds the value in force; the upper
    // half is the fixed pattern AIRCR reads back, not the write key.
    v = 0xFA050000U | (ex.prigroup() << 8);
    break;
  case kScr:
    v = scr_;
    break;
  case kCcr:
    v = ccr_;
    break;
  case kCpacr:
    v = cpacr_;
    break;
  default:
    if (word >= kNvicIser && word < kNvicIser + kNvicBitBytes) {
      v = bits_of(kNvicIser,
                  [&](int i) { return ex.enabled(exception_of(i)); });
    } else if (word >= kNvicIcer && word < kNvicIcer + kNvicBitBytes) {
      v = bits_of(kNvicIcer,
                  [&](int i) { return ex.enabled(exception_of(i)); });
    } else if (word >= kNvicIspr && word < kNvicIspr + kNvicBitBytes) {
      v = bits_of(kNvicIspr,
                  [&](int i) { return ex.pending(exception_of(i)); });
    } else if (word >= kNvicIcpr && word < kNvicIcpr + kNvicBitBytes) {
      v = bits_of(kNvicIcpr,
                  [&](int i) { return ex.pending(exception_of(i)); });
    } else if (word >= kNvicIabr && word < kNvicIabr + kNvicBitBytes) {
      v = bits_of(kNvicIabr, [&](int i) { return ex.active(exception_of(i)); });
    } else if (word >= kShcsr && word < kFeatures) {
      v = 0; // fault status: no fault is ever raised
    } else {
      unmodelled(offset, "read");
    }
  }
  return extract_read(v, offset, width);
}

void SystemControl::write(std::uint32_t offset, std::uint32_t value,
                          unsigned width) {
  const std::uint32_t word = offset & ~3U;
  ExceptionModel &ex = machine_.exceptions();
  // Priorities are stored byte by byte, so only the bytes the access covers may change. A byte
  // write at kNvicIpr + 6 skips lanes 0, 1 and 3 and sets interrupt 6 from the value's low byte.
  if (word >= kNvicIpr && word < kNvicIpr + kIrqs) {
    for (unsigned i = 0; i < 4; ++i) {
      const std::uint32_t byte_off = word + i;
      if (byte_off < offset || byte_off >= offset + width) {
        continue;
      }
      const int irq = static_cast<int>(byte_off - kNvicIpr);
      if (irq < kIrqs) {
        ex.set_priority_byte(
            exception_of(irq),
            static_cast<std::uint8_t>(value >> (8 * (byte_off - offset))));
      }
    }
    return;
  }
  if (word >= kShp && word < kShcsr) {
    for (unsigned i = 0; i < 4; ++i) {
      const std::uint32_t byte_off = word + i;
      if (byte_off < offset || byte_off >= offset + width) {
        continue;
      }
      const int e = static_cast<int>(byte_off - kShp) + kFirstShpException;
      ex.set_priority_byte(
          e, static_cast<std::uint8_t>(value >> (8 * (byte_off - offset))));
    }
    return;
  }
  if (debug_register(offset)) {
    const std::uint32_t at = word - DebugUnit::kControlOffset;
    debug_->write_control(
        at, merge_write(debug_->read_control(at, false), offset, value, width));
    return;
  }
  // Bytes outside the access count as 0, which in the set and clear registers means no action.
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
  case kCtrl: {
    const bool was_running = systick_running();
    // Must be taken before ctrl_ changes, because the count depends on the old enable and clock
    // source bits.
    const std::uint32_t current = systick_value();
    ctrl_ = v & 7U;
    // Starting resumes from the frozen count at the present time, and stopping freezes the count
    // reached. A write that leaves the counter running keeps the base.
    if (systick_running() && !was_running) {
      epoch_ = machine_.now();
      epoch_value_ = current;
    } else if (!systick_running() && was_running) {
      epoch_value_ = current;
    }
    restart_systick();
    return;
  }
  case kLoad:
    // The timer already armed is left alone; the new value sets its interval when it is next
    // armed.
    load_ = v & 0x00FFFFFFU;
    return;
  case kVal:
    // Any write clears the counter and COUNTFLAG; it reloads on the next
    // clock.
    countflag_ = false;
    // The written value is not used. With LOAD 9 and the counter running, the next wrap comes 10
    // clocks from now.
    epoch_ = machine_.now();
    epoch_value_ = 0;
    restart_systick();
    return;
  case kIcsr:
    // Only 1 bits act. Each clear is handled after its set, so a write with both bits leaves the
    // exception not pending.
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
  case kVtor:
    vtor_ = v & 0xFFFFFF80U;
    return;
  case kAircr:
    // Writes without the key are ignored.
    if ((v >> 16) == 0x05FAU) {
      // For example, 0x05FA0300 selects grouping 3, and 0x05FA0304 also asks for a system reset.
      ex.set_prigroup((v >> 8) & 7U);
      if ((v & SCB_AIRCR_SYSRESETREQ_Msk) != 0) {
        machine_.request_system_reset();
      }
    }
    return;
  case kScr:
    scr_ = v;
    return;
  case kCcr:
    ccr_ = v;
    return;
  case kCpacr:
    // Only the access fields of coprocessors 10 and 11, the floating-point unit, are kept.
    cpacr_ = v & 0x00F00000U;
    return;
  default:
    if (word >= kNvicIser && word < kNvicIser + kNvicBitBytes) {
      for_bits(kNvicIser, [&](int i) { ex.set_enabled(i, true); });
    } else if (word >= kNvicIcer && word < kNvicIcer + kNvicBitBytes) {
      for_bits(kNvicIcer, [&](int i) { ex.set_enabled(i, false); });
    } else if (word >= kNvicIspr && word < kNvicIspr + kNvicBitBytes) {
      for_bits(kNvicIspr, [&](int i) { ex.set_pending(exception_of(i)); });
    } else if (word >= kNvicIcpr && word < kNvicIcpr + kNvicBitBytes) {
      for_bits(kNvicIcpr, [&](int i) { ex.clear_pending(exception_of(i)); });
    } else {
      unmodelled(offset, "write");
    }
  }
}

// The same list saves and restores, and the bytes carry no field names, so changing its order or
// types makes earlier snapshots unreadable.
void SystemControl::archive_state(StateArchive &a) {
  a(ctrl_, load_, countflag_, epoch_, epoch_value_, wraps_, aircr_, scr_, ccr_,
    cpacr_, vtor_);
}

} // namespace sim
