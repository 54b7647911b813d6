// The board's memory as a probe describes it to GDB: flash with its erase
// page, the boot alias, SRAM and the two register ranges, and the rules of
// flash programming that follow from it.
#pragma once

#include <cstdint>
#include <string>

#include "cpu/elf_image.h"

namespace sim::gdb {

class MemoryMap {
public:
  // The STM32F334's flash erases 2 KiB pages.
  static constexpr std::uint32_t kFlashPage = 0x800;

  explicit MemoryMap(const MemoryLayout &layout) : layout_(layout) {}

  // GDB's memory-map document (qXfer:memory-map:read).
  std::string xml() const;

  bool in_flash(std::uint32_t address, std::uint32_t length) const {
    return address >= layout_.flash_base &&
           address - layout_.flash_base <= layout_.flash_size &&
           length <= layout_.flash_size - (address - layout_.flash_base);
  }
  // The boot alias of flash at address 0.
  bool in_alias(std::uint32_t address) const {
    return address < layout_.flash_size;
  }
  // An erase covers whole pages of flash.
  bool erasable(std::uint32_t address, std::uint32_t length) const {
    return length != 0 && in_flash(address, length) &&
           (address - layout_.flash_base) % kFlashPage == 0 &&
           length % kFlashPage == 0;
  }

private:
  MemoryLayout layout_;
};

} // namespace sim::gdb
