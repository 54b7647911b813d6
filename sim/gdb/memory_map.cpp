/*
 * Builds the XML document that tells GDB which addresses are flash, read-only or plain memory.
 * xml() strings together one element per region, with flash and SRAM taken from the image's layout
 * and the register ranges fixed here.
 */
#include "memory_map.h"

#include <cstdio>

namespace sim::gdb {
namespace {

// Base plus size gives 0x60000000 and 0xE0100000, the same ends within which ImageTarget goes
// through the bus.
constexpr std::uint32_t kPeripheralBase = 0x40000000U;
constexpr std::uint32_t kPeripheralSize = 0x20000000U;
constexpr std::uint32_t kPpbBase = 0xE0000000U;
constexpr std::uint32_t kPpbSize = 0x00100000U;

// `inside` is added outside the fixed buffer, which holds just the opening tag.
std::string region(const char *type, std::uint32_t start, std::uint32_t length,
                   const char *inside = nullptr) {
  char text[160];
  std::snprintf(text, sizeof text,
                "  <memory type=\"%s\" start=\"0x%x\" length=\"0x%x\"%s", type,
                static_cast<unsigned>(start), static_cast<unsigned>(length),
                inside == nullptr ? "/>\n" : ">\n");
  std::string out = text;
  if (inside != nullptr) {
    out += inside;
    out += "  </memory>\n";
  }
  return out;
}

} // namespace

// Flash appears twice, but its alias at 0 is "rom", matching flash_erase() and flash_write(),
// which refuse alias addresses.
std::string MemoryMap::xml() const {
  char page[80];
  std::snprintf(page, sizeof page,
                "    <property name=\"blocksize\">0x%x</property>\n",
                static_cast<unsigned>(kFlashPage));
  // The registers are "ram" to GDB: read and written as they are, never
  // cached, never programmed.
  return std::string("<?xml version=\"1.0\"?>\n"
                     "<!DOCTYPE memory-map PUBLIC \"+//IDN "
                     "gnu.org//DTD GDB Memory Map V1.0//EN\" "
                     "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
                     "<memory-map>\n") +
         region("rom", 0, layout_.flash_size) +
         region("flash", layout_.flash_base, layout_.flash_size, page) +
         region("ram", layout_.sram_base, layout_.sram_size) +
         region("ram", kPeripheralBase, kPeripheralSize) +
         region("ram", kPpbBase, kPpbSize) + "</memory-map>\n";
}

} // namespace sim::gdb
