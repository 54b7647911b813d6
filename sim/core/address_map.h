// Where the register proxies live on the host, and the 32-bit bus addresses
// the DMA model resolves back to host memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

// Host address of the register at `bus_address`, or nullptr if no register
// page covers it.
void *register_host_address(std::uint32_t bus_address);
// Bus address of a register proxy, or 0 if `host` is not a register.
std::uint32_t register_bus_address(const volatile void *host);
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
