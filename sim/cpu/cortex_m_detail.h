// What the emulated core's files share: the regions Unicorn maps, the C
// entry points Unicorn calls (forwarding to the core), the guard that keeps
// C++ exceptions out of Unicorn's frames, and addresses written for messages.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdio>
#include <string>

#include "cpu/cortex_m.h"

namespace sim {
namespace core_detail {

constexpr std::uint32_t kPeripheralBase = 0x40000000U;
constexpr std::uint32_t kPeripheralSize = 0x20000000U; // to 0x5FFFFFFF
constexpr std::uint32_t kPpbBase = 0xE0000000U;
constexpr std::uint32_t kPpbSize = 0x00100000U;
// Unicorn's exception numbers (QEMU's EXCP_*) reaching the interrupt hook.
constexpr std::uint32_t kExcpSvc = 2;
constexpr std::uint32_t kExcpBkpt = 7;
constexpr std::uint32_t kExcpExceptionExit = 8;
// SRAM before the C run-time runs: a pattern, so that an image that skips
// its .bss clearing or .data copy shows it.
constexpr std::uint8_t kSramPowerOn = 0xA5;
constexpr std::uint32_t kXpsrThumb = 1U << 24;
constexpr std::uint32_t kXpsrIt = 0x0600FC00U;
constexpr std::uint32_t kControlSpsel = 1U << 1;
constexpr std::uint32_t kControlFpca = 1U << 2;
constexpr int kSvcException = exception_of(SVCall_IRQn);

inline std::string hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(v));
  return text;
}

} // namespace core_detail

// The C entry points Unicorn calls, forwarding to the core.
struct CortexMHooks {
  // In access_timing.cpp, beside the hook it calls for every block.
  static void block(uc_engine *, std::uint64_t address, std::uint32_t size,
                    void *self);
  static void code(uc_engine *, std::uint64_t address, std::uint32_t,
                   void *self) {
    static_cast<CortexM *>(self)->on_code(static_cast<std::uint32_t>(address));
  }
  static void breakpoint(uc_engine *, std::uint64_t address, std::uint32_t,
                         void *self) {
    static_cast<CortexM *>(self)->on_breakpoint(
        static_cast<std::uint32_t>(address));
  }
  static void alignment(uc_engine *, std::uint64_t address, std::uint32_t,
                        void *self) {
    static_cast<CortexM *>(self)->on_alignment_check(
        static_cast<std::uint32_t>(address));
  }
  static void interrupt(uc_engine *, std::uint32_t intno, void *self) {
    static_cast<CortexM *>(self)->on_interrupt(intno);
  }
  static std::uint64_t peripheral_read(uc_engine *, std::uint64_t offset,
                                       unsigned size, void *self) {
    return static_cast<CortexM *>(self)->on_peripheral_read(
        core_detail::kPeripheralBase + static_cast<std::uint32_t>(offset),
        size);
  }
  static void peripheral_write(uc_engine *, std::uint64_t offset, unsigned size,
                               std::uint64_t value, void *self) {
    static_cast<CortexM *>(self)->on_peripheral_write(
        core_detail::kPeripheralBase + static_cast<std::uint32_t>(offset), size,
        value);
  }
  static std::uint64_t ppb_read(uc_engine *, std::uint64_t offset,
                                unsigned size, void *self) {
    return static_cast<CortexM *>(self)->on_peripheral_read(
        core_detail::kPpbBase + static_cast<std::uint32_t>(offset), size);
  }
  static void ppb_write(uc_engine *, std::uint64_t offset, unsigned size,
                        std::uint64_t value, void *self) {
    static_cast<CortexM *>(self)->on_peripheral_write(
        core_detail::kPpbBase + static_cast<std::uint32_t>(offset), size,
        value);
  }
  static std::uint64_t sram_read(uc_engine *, std::uint64_t offset,
                                 unsigned size, void *self) {
    return static_cast<CortexM *>(self)->on_sram_read(
        static_cast<std::uint32_t>(offset), size);
  }
  static void sram_write(uc_engine *, std::uint64_t offset, unsigned size,
                         std::uint64_t value, void *self) {
    static_cast<CortexM *>(self)->on_sram_write(
        static_cast<std::uint32_t>(offset), size, value);
  }
  static bool bad_access(uc_engine *, uc_mem_type type, std::uint64_t address,
                         int size, std::int64_t, void *self) {
    static_cast<CortexM *>(self)->on_bad_access(
        static_cast<int>(type), static_cast<std::uint32_t>(address), size);
    return false;
  }
};

template <typename F> void CortexM::guarded(F &&f) {
  if (failure_) {
    return;
  }
  try {
    f();
  } catch (...) {
    failure_ = std::current_exception();
    uc_emu_stop(uc_);
  }
}

} // namespace sim
