#include "address_map.h"

#include <array>
#include <vector>

#include "device_register.h"

namespace sim {
namespace {

constexpr std::uint32_t kPageBits = 12;
constexpr std::uint32_t kPageSize = 1U << kPageBits;

// The 4 KB pages that hold the registers the firmware uses.
constexpr std::array<std::uint32_t, 12> kPages = {
    0x40000000, // TIM2
    0x40004000, // USART2
    0x40005000, // I2C1
    0x40007000, // PWR
    0x40010000, // SYSCFG, EXTI
    0x40013000, // SPI1
    0x40014000, // TIM17
    0x40020000, // DMA1
    0x40021000, // RCC
    0x40022000, // flash interface
    0x48000000, // GPIOA to GPIOD
    0x50000000, // ADC1, ADC common
};
constexpr std::uint32_t kScsPage = 0xE000E000; // SysTick, NVIC, SCB

constexpr std::size_t kSlots = kPages.size() + 1;
alignas(kPageSize) std::uint8_t g_register_space[kSlots * kPageSize];

int slot_of_page(std::uint32_t page) {
  if (page == kScsPage) {
    return static_cast<int>(kPages.size());
  }
  for (std::size_t i = 0; i < kPages.size(); ++i) {
    if (kPages[i] == page) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

std::uint32_t page_of_slot(std::size_t slot) {
  return slot < kPages.size() ? kPages[slot] : kScsPage;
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

void *register_host_address(std::uint32_t bus_address) {
  const int slot = slot_of_page(bus_address & ~(kPageSize - 1));
  if (slot < 0) {
    return nullptr;
  }
  return &g_register_space[static_cast<std::size_t>(slot) * kPageSize +
                           (bus_address & (kPageSize - 1))];
}

std::uint32_t register_bus_address(const volatile void *host) {
  const auto *p = reinterpret_cast<const volatile std::uint8_t *>(host);
  if (p < g_register_space || p >= g_register_space + sizeof g_register_space) {
    return 0;
  }
  const std::size_t off = static_cast<std::size_t>(p - g_register_space);
  return page_of_slot(off >> kPageBits) |
         static_cast<std::uint32_t>(off & (kPageSize - 1));
}

std::uint32_t memory_bus_address(const volatile void *host) {
  const auto *p = reinterpret_cast<const volatile std::uint8_t *>(host);
  for (const Window &w : g_windows) {
    if (p >= w.host && p < w.host + (1U << kWindowBits)) {
      return w.bus + static_cast<std::uint32_t>(p - w.host);
    }
  }
  const std::uint32_t bus =
      kMemoryBase +
      (static_cast<std::uint32_t>(g_windows.size()) << kWindowBits);
  g_windows.push_back({p, bus});
  return bus;
}

void *memory_host_address(std::uint32_t bus_address, std::size_t bytes) {
  if (g_sram.host != nullptr) {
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
  const std::uint32_t reg = sim::register_bus_address(host);
  return reg != 0 ? reg : sim::memory_bus_address(host);
}

} // namespace devsim
