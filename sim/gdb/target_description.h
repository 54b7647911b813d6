// The registers of the Cortex-M4F as the debugger sees them, and the target
// description that tells GDB about them.
#pragma once

#include <array>
#include <string>

namespace sim::gdb {

struct RegisterInfo {
  const char *name;
  unsigned bits;
  const char *type;  // GDB type name
  const char *group; // "general", "system", "float"
};

// Register numbers of the remote protocol (the `p`/`P` numbers and the
// order of the `g` packet).
namespace reg {
constexpr int kR0 = 0;
constexpr int kSp = 13;
constexpr int kLr = 14;
constexpr int kPc = 15;
constexpr int kXpsr = 16;
constexpr int kMsp = 17;
constexpr int kPsp = 18;
constexpr int kPrimask = 19;
constexpr int kBasepri = 20;
constexpr int kFaultmask = 21;
constexpr int kControl = 22;
// d0-d15: GDB derives s0-s31 from them (s2n is the low word of dn).
constexpr int kD0 = 23;
constexpr int kFpscr = 39;
constexpr int kCount = 40;
} // namespace reg

extern const std::array<RegisterInfo, reg::kCount> kCortexM4fRegisters;

// The `target.xml` GDB reads with qXfer:features:read.
std::string cortex_m4f_target_xml();

} // namespace sim::gdb
