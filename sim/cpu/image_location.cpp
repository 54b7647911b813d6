/*
 * Turns a program counter into text for a stop report: the ELF's symbols give the function, then
 * addr2line, run as a child process for the lookup, gives the line. Either step may find nothing,
 * and the text then falls back to the bare address.
 */
#include "image_location.h"

#include "core/code_location.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>

namespace sim {
namespace {

std::string hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(v));
  return text;
}

std::string demangled(const std::string &symbol) {
  int status = 0;
  char *text = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
  // C names such as `main` do not demangle and are kept as they are. The demangled text is
  // malloc'd, hence the free, which accepts null.
  std::string name = status == 0 && text != nullptr ? text : symbol;
  std::free(text);
  return short_function_name(name);
}

// "file.c:12" of the innermost line at `pc`, or "".
std::string source_line(const std::string &elf_path, std::uint32_t pc) {
  const std::string cmd = "arm-none-eabi-addr2line -e " +
                          shell_quoted(elf_path) + " " + hex(pc) +
                          " 2>/dev/null";
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    return {};
  }
  char where[4096] = {};
  const bool got = std::fgets(where, sizeof where, p) != nullptr;
  pclose(p);
  if (!got) {
    return {};
  }
  std::string w = where;
  // `/src/main.c:42 (discriminator 3)` becomes `/src/main.c:42` here and `main.c:42` after the cut
  // at the slash.
  w.resize(std::strcspn(where, " \n")); // "file:line (discriminator n)"
  const std::size_t slash = w.rfind('/');
  if (slash != std::string::npos) {
    w.erase(0, slash + 1);
  }
  if (w.empty() || w.rfind("??", 0) == 0 || w.find(":?") != std::string::npos) {
    return {};
  }
  return w;
}

} // namespace

std::string describe_image_address(const ElfImage &image, std::uint32_t pc) {
  const std::string symbol = image.function_at(pc);
  if (symbol.empty()) {
    return "PC " + hex(pc);
  }
  const std::string line = source_line(image.name(), pc);
  return demangled(symbol) + " (" + (line.empty() ? "PC " + hex(pc) : line) +
         ")";
}

} // namespace sim
