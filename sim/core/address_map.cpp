/*
 * Translates between 32-bit bus addresses and host pointers, in both directions. Register pages
 * get a host slot on first request and keep it; ordinary memory is covered by 64 KB windows opened
 * at the pointers asked about. Once an SRAM array is set, bus addresses of memory resolve only
 * there. The tables are shared by the whole process, and power-up drops only the windows.
 */
#include "address_map.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "device_register.h"

namespace sim {

// Host pages for the 4 KB bus pages that hold registers, given out in the
// order the pages are first asked for (the firmware's static handles may
// ask before any machine exists). The chip's block table decides which
// pages have models; an access to a page without one is a bus error.
namespace register_pages {
alignas(kPageSize) std::uint8_t space[kSlots * kPageSize];
std::uint32_t bus_page[kSlots] = {};
} // namespace register_pages

namespace {

using register_pages::bus_page;
using register_pages::kPageSize;
using register_pages::kSlots;

// Slots below this count are in use. It starts as a constant, so handles built during static
// initialisation can already ask for pages.
std::size_t g_pages_used = 0;

int slot_of_page(std::uint32_t page) {
  for (std::size_t i = 0; i < g_pages_used; ++i) {
    if (bus_page[i] == page) {
      return static_cast<int>(i);
    }
  }
  if (g_pages_used == kSlots) {
    std::fprintf(stderr, "veltrano-sim: more than %zu register pages\n",
                 kSlots);
    std::abort();
  }
  bus_page[g_pages_used] = page;
  return static_cast<int>(g_pages_used++);
}

struct Window {
  const volatile std::uint8_t *host;
  std::uint32_t bus;
};
constexpr std::uint32_t kWindowBits = 16;
constexpr std::uint32_t kMemoryBase = 0x20000000;
std::vector<Window> g_windows;

struct SramBacking {
  std::uint32_t base = 0;
  std::uint8_t *host = nullptr;
  std::uint32_t size = 0;
};
SramBacking g_sram;

} // namespace

// The first request for a page claims a slot, with or without a model behind it. For 0x40020014 in
// slot 2 the result lies 2 * 4096 + 0x14 = 8212 bytes into space.
void *register_host_address(std::uint32_t bus_address) {
  const int slot = slot_of_page(bus_address & ~(kPageSize - 1));
  return &register_pages::space[static_cast<std::size_t>(slot) * kPageSize +
                                (bus_address & (kPageSize - 1))];
}

std::uint32_t memory_bus_address(const volatile void *host) {
  const auto *p = reinterpret_cast<const volatile std::uint8_t *>(host);
  for (const Window &w : g_windows) {
    if (p >= w.host && p < w.host + (1U << kWindowBits)) {
      return w.bus + static_cast<std::uint32_t>(p - w.host);
    }
  }
  // The window's number sits above the low 16 bits: the first starts at 0x20000000, the second at
  // 0x20010000.
  const std::uint32_t bus =
      kMemoryBase +
      (static_cast<std::uint32_t>(g_windows.size()) << kWindowBits);
  g_windows.push_back({p, bus});
  return bus;
}

void *memory_host_address(std::uint32_t bus_address, std::size_t bytes) {
  if (g_sram.host != nullptr) {
    // An address below the base wraps to a large offset and fails the first test. With 0x3000
    // bytes of SRAM, 4 bytes at offset 0x2FFE fail the second, as only 2 are left.
    if (bus_address - g_sram.base >= g_sram.size ||
        g_sram.size - (bus_address - g_sram.base) < bytes) {
      return nullptr;
    }
    return g_sram.host + (bus_address - g_sram.base);
  }
  if (bus_address < kMemoryBase) {
    return nullptr;
  }
  const std::size_t index = (bus_address - kMemoryBase) >> kWindowBits;
  const std::uint32_t off =
      (bus_address - kMemoryBase) & ((1U << kWindowBits) - 1);
  // Neighbouring windows are unrelated host memory, so an access must not run over the end of one.
  if (index >= g_windows.size() || off + bytes > (1U << kWindowBits)) {
    return nullptr;
  }
  return const_cast<std::uint8_t *>(g_windows[index].host + off);
}

void forget_memory_windows() {
  g_windows.clear();
}

void set_sram_backing(std::uint32_t base, std::uint8_t *host,
                      std::uint32_t size) {
  g_sram = {base, host, host != nullptr ? size : 0U};
}

} // namespace sim

namespace devsim {

void *host_address(std::uint32_t bus_address) {
  return sim::register_host_address(bus_address);
}

std::uint32_t bus_address(const volatile void *host) {
  // Registers are tried first, since the memory lookup would open a window over them.
  const std::uint32_t reg = sim::register_bus_address(host);
  return reg != 0 ? reg : sim::memory_bus_address(host);
}

} // namespace devsim
