/*
 * Models the core's debug registers: the DWT, FPB and ROM table blocks, and the control registers
 * from DHCSR to DEMCR that the SCS holds. Dwt works on state kept in DebugUnit, while Fpb keeps
 * its own. The cycle counter is not ticked: its value is cyccnt_ plus the cycles passed since
 * since_, worked out when asked for. Code that may start or stop the count, or change its source,
 * must therefore call settle_count() first. Block reads build a whole word and cut out the bytes
 * wanted; narrow writes are merged into the word as it reads.
 */
#include "debug_unit.h"

#include "state_archive.h"

namespace sim {
namespace {

// Identification registers at the end of each block (PID4..PID7, PID0..PID3,
// CID0..CID3), as the Cortex-M4 and the STM32F334's ROM table give them.
constexpr std::uint32_t kIdFirst = 0xFD0U;
using Ids = std::array<std::uint8_t, 12>;
constexpr Ids kDwtIds = {0x04, 0,    0,    0,    0x02, 0xB0,
                         0x3B, 0x00, 0x0D, 0xE0, 0x05, 0xB1};
constexpr Ids kFpbIds = {0x04, 0,    0,    0,    0x03, 0xB0,
                         0x2B, 0x00, 0x0D, 0xE0, 0x05, 0xB1};
// ST's part (0x438, the F334) and JEP106 code; class 1: a ROM table.
constexpr Ids kRomIds = {0x00, 0,    0,    0,    0x38, 0x04,
                         0x0A, 0x00, 0x0D, 0x10, 0x05, 0xB1};

// Sets `v` only when it returns true, so callers can go on to their other registers with `v`
// unchanged. Each byte of the table fills one word: offset 0xFE0 gives index (0xFE0 - 0xFD0) / 4 =
// 4, which is PID0.
bool id_register(const Ids &ids, std::uint32_t offset, std::uint32_t &v) {
  const std::uint32_t word = offset & ~3U;
  if (word < kIdFirst || word > 0xFFCU) {
    return false;
  }
  v = ids[(word - kIdFirst) / 4];
  return true;
}

// DHCSR: writes need the key; C_DEBUGEN is the debugger's alone.
constexpr std::uint32_t kDhcsrKey = 0xA05FU;
constexpr std::uint32_t kDhcsrWritable =
    0x0000002EU; // HALT STEP MASKINTS SNAPSTALL
// Bits outside these masks are dropped on a write, so they read back as 0 or as the fixed value
// merged in by the read.
constexpr std::uint32_t kDemcrWritable = 0x010F07F1U;
// DWT_CTRL: four comparators, every counter present.
constexpr std::uint32_t kDwtCtrlFixed = 0x40000000U;
constexpr std::uint32_t kDwtCtrlWritable = 0x007F1FFFU;
constexpr std::uint32_t kDwtFunctionWritable = 0x000FFDAFU;
// FP_CTRL: six instruction comparators, two literal ones; FP_REMAP
// supports remapping.
constexpr std::uint32_t kFpCtrlFixed = 0x260U;
constexpr std::uint32_t kFpRemapSupported = 1U << 29;

} // namespace

DebugUnit::DebugUnit(Machine &machine) : machine_(machine) {}

// The old source is settled before it is replaced, since the two need not count from the same
// zero. If the count stands at 150 and the new source starts at 7, since_ becomes 7, and a reading
// of 17 then gives 160.
void DebugUnit::set_cycle_source(std::function<std::uint64_t()> source) {
  settle_count();
  cycles_ = std::move(source);
  since_ = cycles_now();
}

std::uint64_t DebugUnit::cycles_now() const {
  if (cycles_) {
    return cycles_();
  }
  // Nanoseconds times hertz needs the 128-bit product: at 72 MHz it would pass 64 bits after about
  // 256 s of bench time.
  return static_cast<std::uint64_t>(
      static_cast<unsigned __int128>(machine_.now()) * machine_.core_hz() /
      kSecond);
}

std::uint32_t DebugUnit::cycle_count() const {
  if (!counting()) {
    return cyccnt_;
  }
  // Wraps modulo 2^32 like the 32-bit register: 0xFFFFFFF0 plus 0x20 cycles reads 0x10.
  return cyccnt_ + static_cast<std::uint32_t>(cycles_now() - since_);
}

// Folds the cycles passed into cyccnt_ and starts again from now. The order matters, as
// cycle_count() still needs the old since_. While the count is stopped only since_ moves, so the
// stopped time is not added later.
void DebugUnit::settle_count() {
  cyccnt_ = cycle_count();
  since_ = cycles_now();
}

// Leaves the cycle source and attached_ alone: neither is a register of the chip.
void DebugUnit::power_up() {
  dhcsr_ = 0;
  demcr_ = 0;
  dcrdr_ = 0;
  dwt_ctrl_ = 0;
  cyccnt_ = 0;
  since_ = cycles_now();
  dwt_counters_.fill(0);
  comp_.fill(0);
  mask_.fill(0);
  function_.fill(0);
}

// `debugger` tells who is reading. A debugger sees the core halted with register transfers ready;
// the firmware sees neither bit, and reads DHCSR as 0 when no debugger is attached.
std::uint32_t DebugUnit::read_control(std::uint32_t offset,
                                      bool debugger) const {
  std::uint32_t v = 0;
  switch (offset & ~3U) {
  case 0x0: // DHCSR
    if (attached_) {
      v = kDhcsrDebugEnabled | dhcsr_;
    }
    if (debugger) {
      v |= kDhcsrHalted | kDhcsrRegisterReady;
    }
    break;
  case 0x4: // DCRSR: write-only
    break;
  case 0x8:
    v = dcrdr_;
    break;
  default:
    v = demcr_;
    break;
  }
  return extract_read(v, offset, 4);
}

void DebugUnit::write_control(std::uint32_t offset, std::uint32_t value) {
  switch (offset & ~3U) {
  case 0x0:
    // 0xA05F0003, for example, passes the key and stores 2 (HALT), bit 0 being masked off; a write
    // without the key is ignored.
    if ((value >> 16) == kDhcsrKey) {
      dhcsr_ = value & kDhcsrWritable;
    }
    return;
  case 0x4:
    return; // register transfers go through the debugger's own path
  case 0x8:
    dcrdr_ = value;
    return;
  default:
    // Must come before the new DEMCR is stored, so that the cycles up to now are counted under the
    // old setting.
    settle_count();
    demcr_ = value & kDemcrWritable;
    since_ = cycles_now();
    return;
  }
}

// ------------------------------------------------------------------- DWT

void DebugUnit::Dwt::reset() {
  // The DWT's registers live in DebugUnit, so resetting this block also clears DHCSR, DEMCR and
  // DCRDR.
  unit_.power_up();
}

std::uint32_t DebugUnit::Dwt::read(std::uint32_t offset, unsigned width) {
  const std::uint32_t word = offset & ~3U;
  std::uint32_t v = 0;
  if (id_register(kDwtIds, offset, v)) {
    return extract_read(v, offset, width);
  }
  if (word == 0x0) {
    v = kDwtCtrlFixed | unit_.dwt_ctrl_;
  } else if (word == 0x4) {
    v = unit_.cycle_count();
  } else if (word >= 0x8 && word <= 0x18) {
    v = unit_.dwt_counters_[(word - 0x8) / 4];
  } else if (word == 0x1C) {
    v = 0xFFFFFFFFU; // PCSR: no sample taken
  } else if (word >= 0x20 && word < 0x60) {
    // Each comparator takes 16 bytes from 0x20: offset 0x34 gives n = 1 and remainder 4, so
    // mask_[1]. Remainder 12 holds no register; it is reported and reads 0.
    const std::size_t n = (word - 0x20) / 16;
    switch ((word - 0x20) % 16) {
    case 0:
      v = unit_.comp_[n];
      break;
    case 4:
      v = unit_.mask_[n];
      break;
    case 8:
      v = unit_.function_[n];
      break;
    default:
      unmodelled(offset, "read");
    }
  } else {
    unmodelled(offset, "read");
  }
  return extract_read(v, offset, width);
}

void DebugUnit::Dwt::write(std::uint32_t offset, std::uint32_t value,
                           unsigned width) {
  const std::uint32_t word = offset & ~3U;
  const std::uint32_t v =
      width >= 4 ? value : merge_write(read(word, 4), offset, value, width);
  if (word == 0x0) {
    // Settled under the old control value, since the new one may start or stop the count.
    unit_.settle_count();
    unit_.dwt_ctrl_ = v & kDwtCtrlWritable;
    unit_.since_ = unit_.cycles_now();
  } else if (word == 0x4) {
    // No settling here: the written value replaces the count, which goes on from it.
    unit_.cyccnt_ = v;
    unit_.since_ = unit_.cycles_now();
  } else if (word >= 0x8 && word <= 0x18) {
    // These counters are 8 bits wide.
    unit_.dwt_counters_[(word - 0x8) / 4] = v & 0xFFU;
  } else if (word >= 0x20 && word < 0x60 && (word - 0x20) % 16 < 12) {
    const std::size_t n = (word - 0x20) / 16;
    switch ((word - 0x20) % 16) {
    case 0:
      unit_.comp_[n] = v;
      break;
    case 4:
      unit_.mask_[n] = v & 0x1FU;
      break;
    // Only remainder 8 gets here, as the condition above has already turned away 12.
    default:
      unit_.function_[n] = v & kDwtFunctionWritable;
      break;
    }
  } else {
    unmodelled(offset, "write");
  }
}

// ------------------------------------------------------------------- FPB

void DebugUnit::Fpb::reset() {
  ctrl_ = 0;
  remap_ = 0;
  comp_.fill(0);
}

std::uint32_t DebugUnit::Fpb::read(std::uint32_t offset, unsigned width) {
  const std::uint32_t word = offset & ~3U;
  std::uint32_t v = 0;
  if (id_register(kFpbIds, offset, v)) {
    return extract_read(v, offset, width);
  }
  if (word == 0x0) {
    v = kFpCtrlFixed | ctrl_;
  } else if (word == 0x4) {
    v = kFpRemapSupported | remap_;
  } else if (word >= 0x8 && word < 0x28) {
    v = comp_[(word - 0x8) / 4];
  } else {
    unmodelled(offset, "read");
  }
  return extract_read(v, offset, width);
}

void DebugUnit::Fpb::write(std::uint32_t offset, std::uint32_t value,
                           unsigned width) {
  const std::uint32_t word = offset & ~3U;
  const std::uint32_t v =
      width >= 4 ? value : merge_write(read(word, 4), offset, value, width);
  if (word == 0x0) {
    // KEY is never stored and reads as 0, so the write itself must carry it: 3 enables, 2
    // disables, and 1 changes nothing.
    if ((v & 2U) != 0) { // KEY: ENABLE changes only with it
      ctrl_ = v & 1U;
    }
  } else if (word == 0x4) {
    // Keeps bits 5 to 28, so the remap table starts on a 32-byte boundary; the fixed support bit
    // is added on reading.
    remap_ = v & 0x1FFFFFE0U;
  } else if (word >= 0x8 && word < 0x28) {
    comp_[(word - 0x8) / 4] = v & 0xDFFFFFFDU;
  } else {
    unmodelled(offset, "write");
  }
}

// ------------------------------------------------------------- ROM table

std::uint32_t DebugUnit::RomTable::read(std::uint32_t offset, unsigned width) {
  // Offsets to the SCS, DWT and FPB, present; ITM, TPIU and ETM listed as
  // absent (the bench has no trace port); then the end marker.
  static constexpr std::array<std::uint32_t, 7> kEntries = {
      0xFFF0F003U, 0xFFF02003U, 0xFFF03003U, 0xFFF01002U,
      0xFFF41002U, 0xFFF42002U, 0x00000000U};
  const std::uint32_t word = offset & ~3U;
  std::uint32_t v = 0;
  if (id_register(kRomIds, offset, v)) {
    return extract_read(v, offset, width);
  }
  if (word < 4 * kEntries.size()) {
    // An entry's upper bits are an offset from the table's own base, modulo 2^32: from 0xE00FF000,
    // 0xFFF0F003 leads to 0xE000E000, the SCS. Bit 0 marks the block as present.
    v = kEntries[word / 4];
  } else if (word == 0xFCC) {
    v = 1; // MEMTYPE: system memory on the bus
  } else {
    unmodelled(offset, "read");
  }
  return extract_read(v, offset, width);
}

// The table is read-only, so a write is reported and changes nothing.
void DebugUnit::RomTable::write(std::uint32_t offset, std::uint32_t, unsigned) {
  unmodelled(offset, "write");
}

// Saves the state shared through DebugUnit, DHCSR and DEMCR included. cyccnt_ and since_ must
// travel together, as a running count has meaning only as the pair.
void DebugUnit::Dwt::archive_state(StateArchive &a) {
  a(unit_.dhcsr_, unit_.demcr_, unit_.dcrdr_, unit_.dwt_ctrl_, unit_.cyccnt_,
    unit_.since_, unit_.dwt_counters_, unit_.comp_, unit_.mask_,
    unit_.function_);
}

void DebugUnit::Fpb::archive_state(StateArchive &a) {
  a(ctrl_, remap_, comp_);
}

} // namespace sim
