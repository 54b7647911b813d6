#include "code_location.h"

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace sim {
namespace {

struct Frame {
  std::string function;
  std::string file;
  std::string line;
};

std::string base_name(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The device layer's own code: an access through a register proxy or an
// intrinsic is reported at the firmware code that made it.
bool device_layer(const Frame &f) {
  const std::string name = base_name(f.file);
  return name == "device_register.h" || name == "cortex_m4.h";
}

// addr2line's answer for one address: innermost inlined frame first.
std::vector<Frame> line_table_frames(const std::string &object,
                                     std::uintptr_t offset) {
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%jx", static_cast<std::uintmax_t>(offset));
  const std::string cmd = "addr2line -f -i -C -e " + shell_quoted(object) +
                          " " + hex + " 2>/dev/null";
  std::vector<Frame> frames;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    return frames;
  }
  char function[1024];
  char where[4096];
  while (std::fgets(function, sizeof function, p) != nullptr &&
         std::fgets(where, sizeof where, p) != nullptr) {
    function[std::strcspn(function, "\n")] = '\0';
    where[std::strcspn(where, "\n")] = '\0';
    std::string w = where;
    // "file:line" or "file:line (discriminator n)".
    const std::size_t space = w.find(' ');
    if (space != std::string::npos) {
      w.resize(space);
    }
    const std::size_t colon = w.rfind(':');
    Frame f{function, w.substr(0, colon),
            colon == std::string::npos ? "?" : w.substr(colon + 1)};
    if (f.function != "??" && f.file != "??") {
      frames.push_back(f);
    }
  }
  pclose(p);
  return frames;
}

std::string bare(const void *address) {
  char text[48];
  std::snprintf(text, sizeof text, "code address %p", address);
  return text;
}

} // namespace

std::string short_function_name(std::string name) {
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

std::string shell_quoted(const std::string &s) {
  std::string q = "'";
  for (char c : s) {
    q += (c == '\'') ? std::string("'\\''") : std::string(1, c);
  }
  return q + "'";
}

std::string describe_code_address(const void *address) {
  Dl_info info{};
  if (address == nullptr || dladdr(address, &info) == 0 ||
      info.dli_fbase == nullptr) {
    return bare(address);
  }
  // A position-independent object's line table is relative to its load
  // address; a fixed executable's is absolute.
  const auto *header = static_cast<const Elf64_Ehdr *>(info.dli_fbase);
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  const std::uintptr_t offset =
      header->e_type == ET_DYN
          ? at - reinterpret_cast<std::uintptr_t>(info.dli_fbase)
          : at;
  // dladdr names the main program as it was started; its own path is
  // /proc/self/exe, read here since addr2line is another process. This
  // file is linked into the main program, so its base tells it apart.
  std::string object = info.dli_fname != nullptr ? info.dli_fname : "";
  Dl_info self_info{};
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0 &&
      dladdr(reinterpret_cast<const void *>(&describe_code_address),
             &self_info) != 0 &&
      self_info.dli_fbase == info.dli_fbase) {
    self[n] = '\0';
    object = self;
  }
  // The return address is the instruction after the call: one byte back
  // stays inside the call's own line.
  std::vector<Frame> frames = line_table_frames(object, offset - 1U);
  std::erase_if(frames, device_layer);
  if (frames.empty()) {
    if (info.dli_sname != nullptr) {
      return std::string(info.dli_sname) + " (" + bare(address) + ")";
    }
    return bare(address);
  }
  std::string text = short_function_name(frames.front().function) + " (" +
                     base_name(frames.front().file) + ":" +
                     frames.front().line + ")";
  if (frames.size() > 1 && frames.back().function != frames.front().function) {
    text += ", inlined in " + short_function_name(frames.back().function);
  }
  return text;
}

} // namespace sim
