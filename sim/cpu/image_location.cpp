#include "image_location.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <string_view>

namespace sim {
namespace {

std::string hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(v));
  return text;
}

// "ns::(anonymous namespace)::f(int)" -> "ns::f", as the host core names
// its functions.
std::string short_name(std::string name) {
  constexpr std::string_view kAnonymous = "(anonymous namespace)::";
  for (std::size_t at = name.find(kAnonymous); at != std::string::npos;
       at = name.find(kAnonymous)) {
    name.erase(at, kAnonymous.size());
  }
  const std::size_t paren = name.find('(');
  if (paren != std::string::npos && paren > 0) {
    name.resize(paren);
  }
  return name;
}

std::string demangled(const std::string &symbol) {
  int status = 0;
  char *text = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
  std::string name = status == 0 && text != nullptr ? text : symbol;
  std::free(text);
  return short_name(name);
}

std::string shell_quote(const std::string &s) {
  std::string q = "'";
  for (char c : s) {
    q += (c == '\'') ? std::string("'\\''") : std::string(1, c);
  }
  return q + "'";
}

// "file.c:12" of the innermost line at `pc`, or "".
std::string source_line(const std::string &elf_path, std::uint32_t pc) {
  const std::string cmd = "arm-none-eabi-addr2line -e " +
                          shell_quote(elf_path) + " " + hex(pc) +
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
