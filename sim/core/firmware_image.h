// The firmware's static storage on the host. The build gathers the
// firmware's initialised and zero-initialised data into two sections of
// their own; power-up restores the first from a copy taken before the
// firmware ever ran and clears the second, as the C run-time does at reset.
#pragma once

#include <cstddef>

namespace sim {

void restore_firmware_statics();
std::size_t firmware_data_bytes();
std::size_t firmware_bss_bytes();

} // namespace sim
