// Where the register proxies live on the host, and the 32-bit bus addresses
// the DMA model resolves back to host memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

// Host address of the register at `bus_address`, or nullptr if no register
// page covers it.
void *register_host_address(std::uint32_t bus_address);
namespace register_pages {
constexpr std::uint32_t kPageBits = 12;
constexpr std::uint32_t kPageSize = 1U << kPageBits;
constexpr std::size_t kSlots = 16;
// The host pages, and the bus page each one stands for.
extern std::uint8_t space[kSlots * kPageSize];
extern std::uint32_t bus_page[kSlots];
} // namespace register_pages

// Bus address of a register proxy, or 0 if `host` is not a register. Every
// access of the firmware asks it.
inline std::uint32_t register_bus_address(const volatile void *host) {
  namespace pages = register_pages;
  const auto *p = reinterpret_cast<const volatile std::uint8_t *>(host);
  if (p < pages::space || p >= pages::space + sizeof pages::space) {
    return 0;
  }
  const auto off = static_cast<std::size_t>(p - pages::space);
  return pages::bus_page[off >> pages::kPageBits] |
         static_cast<std::uint32_t>(off & (pages::kPageSize - 1));
}
// Bus address standing for host memory (a DMA buffer); stable per location.
std::uint32_t memory_bus_address(const volatile void *host);
// Host memory of a bus address made by memory_bus_address, or nullptr.
void *memory_host_address(std::uint32_t bus_address, std::size_t bytes);
void forget_memory_windows();
// The emulated core's SRAM, a host array: bus addresses in it resolve there
// (nullptr to go back to the host's windows).
void set_sram_backing(std::uint32_t base, std::uint8_t *host,
                      std::uint32_t size);

} // namespace sim
