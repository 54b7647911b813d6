// Where in the image's source a program counter lies, for the reason of a
// stop: the function from the ELF's symbol table, file and line from its
// line table (read by the cross toolchain's addr2line).
#pragma once

#include <cstdint>
#include <string>

#include "cpu/elf_image.h"

namespace sim {

// "function (file.c:12)", "function (PC 0x...)" without a line table, or
// "PC 0x..." outside every function. The line table is read from the file
// the image was loaded from (its name).
std::string describe_image_address(const ElfImage &image, std::uint32_t pc);

} // namespace sim
