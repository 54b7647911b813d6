// The image's global variables by name, with their types, from the ELF's
// debugging information (elfutils' libdw) and its symbol table: what a
// bench script's `expect NAME == VALUE` reads on the emulated core.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/firmware_view.h"

namespace sim {

class ElfImage;

class ImageGlobals {
public:
  struct Global {
    std::uint32_t address = 0;
    GlobalType type = GlobalType::U32;
    std::uint32_t count = 0; // 0: a scalar
  };

  // Empty when the file has no debugging information; `why` then says so.
  ImageGlobals(const std::string &elf_path, const ElfImage &image);

  // nullptr, with `why`, for a name that is no numeric global.
  const Global *find(const std::string &name, std::string &why) const;

private:
  std::map<std::string, Global> globals_;
  std::map<std::string, std::string> refused_; // name -> why not
  std::string missing_;
};

} // namespace sim
