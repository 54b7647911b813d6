#include "firmware_image.h"

#include <cstdint>
#include <vector>

extern "C" {
extern char __start_fw_data[];
extern char __stop_fw_data[];
extern char __start_fw_bss[];
extern char __stop_fw_bss[];
}

namespace sim {
namespace {

// Byte copies that skip the address sanitizer's checks: the sections hold
// the redzones between the firmware's objects.
__attribute__((no_sanitize("address"))) void
copy_bytes(volatile char *dst, const volatile char *src, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    dst[i] = src[i];
  }
}

__attribute__((no_sanitize("address"))) void zero_bytes(volatile char *dst,
                                                        std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    dst[i] = 0;
  }
}

std::vector<char> take_snapshot() {
  std::vector<char> copy(firmware_data_bytes());
  copy_bytes(copy.data(), __start_fw_data, copy.size());
  return copy;
}

// Taken during static initialisation, before any firmware code runs.
const std::vector<char> &pristine_data() {
  static const std::vector<char> snapshot = take_snapshot();
  return snapshot;
}
[[maybe_unused]] const std::vector<char> &g_snapshot = pristine_data();

// The linker's section bounds are two symbols, not one array: measured as
// addresses.
std::size_t span(const char *start, const char *stop) {
  return static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(stop) -
                                  reinterpret_cast<std::uintptr_t>(start));
}

} // namespace

std::size_t firmware_data_bytes() {
  return span(__start_fw_data, __stop_fw_data);
}

std::size_t firmware_bss_bytes() {
  return span(__start_fw_bss, __stop_fw_bss);
}

void restore_firmware_statics() {
  const std::vector<char> &data = pristine_data();
  copy_bytes(__start_fw_data, data.data(), data.size());
  zero_bytes(__start_fw_bss, firmware_bss_bytes());
}

} // namespace sim
