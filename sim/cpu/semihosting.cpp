/*
 * Answers the requests firmware makes by stopping on the semihosting breakpoint. serve checks the
 * stop, takes the operation and parameter from the registers, lets call do the work, then puts the
 * result in r0 and moves the core on. Parameter blocks and text are read from emulated memory, and
 * console text goes to the shared output file. The exit operations leave by throwing RunEnded, so
 * the core is then not moved on.
 */
#include "semihosting.h"

#include <cstdio>
#include <vector>

namespace sim {
namespace {

constexpr std::uint32_t kFailed = 0xFFFFFFFFU;
// The console's handles: SYS_OPEN of ":tt" gives 1 (read), 2 (write) or 3
// (append, standard error), and programs that skip the open use 1 and 2.
constexpr std::uint32_t kFirstConsoleHandle = 1;
constexpr std::uint32_t kLastConsoleHandle = 3;
// A string longer than SRAM is no string.
constexpr std::uint32_t kLongestString = 64U * 1024U;

} // namespace

bool Semihosting::serve() {
  // at_bkpt comes first, since the immediate has meaning only on a BKPT. On false the core is left
  // as it was, for the caller to handle.
  if (!cpu_.at_bkpt() || cpu_.bkpt_immediate() != kBkptImmediate) {
    return false;
  }
  const std::uint32_t op = cpu_.reg(CoreReg::R0);
  const std::uint32_t param = cpu_.reg(static_cast<CoreReg>(1));
  const std::uint32_t result = call(op, param);
  cpu_.set_reg(CoreReg::R0, result);
  cpu_.skip_bkpt();
  return true;
}

std::uint32_t Semihosting::word(std::uint32_t address) {
  std::uint32_t v = 0;
  if (!cpu_.read_memory(address, &v, 4)) {
    char text[80];
    std::snprintf(text, sizeof text,
                  "semihosting: parameter block out of memory at 0x%08X",
                  static_cast<unsigned>(address));
    machine_.stop(StopReason::BusError, text);
  }
  return v;
}

bool Semihosting::write_out(std::uint32_t address, std::uint32_t length) {
  // Both callers cap length at kLongestString, which bounds this buffer.
  std::vector<std::uint8_t> bytes(length);
  if (length != 0 && !cpu_.read_memory(address, bytes.data(), length)) {
    return false;
  }
  return out_.write(bytes.data(), bytes.size()) && out_.flush();
}

// Finds the length byte by byte, so memory past the terminator is not touched; "abc" gives 3.
// Without a terminator, the text is cut at kLongestString.
std::uint32_t Semihosting::write0(std::uint32_t address) {
  std::uint32_t n = 0;
  for (char c = 1; n < kLongestString; ++n) {
    if (!cpu_.read_memory(address + n, &c, 1)) {
      return kFailed;
    }
    if (c == 0) {
      break;
    }
  }
  return write_out(address, n) ? 0U : kFailed;
}

void Semihosting::exit(std::uint32_t reason, std::uint32_t subcode) {
  out_.flush();
  const bool normal = reason == kApplicationExit;
  RunEnded e{StopReason::SemihostingExit, {}};
  // Only the low 8 bits are kept, as in a process's exit status: 259 becomes 3. A reason other
  // than kApplicationExit gives 1.
  e.exit_status = normal ? static_cast<int>(subcode & 0xFFU) : 1;
  char text[96];
  if (normal) {
    std::snprintf(text, sizeof text, "the firmware exited with status %d",
                  e.exit_status);
  } else {
    std::snprintf(text, sizeof text,
                  "the firmware stopped with reason 0x%X (status 1)",
                  static_cast<unsigned>(reason));
  }
  e.detail = text;
  throw e;
}

std::uint32_t Semihosting::call(std::uint32_t op, std::uint32_t param) {
  switch (op) {
  case kOpen: {
    // Only the console, ":tt", with its mode (0-3 read, 4-7 write, 8-11
    // append).
    const std::uint32_t name = word(param);
    const std::uint32_t mode = word(param + 4);
    char tt[4] = {};
    if (!cpu_.read_memory(name, tt, 4) || std::string(tt, 3) != ":tt" ||
        tt[3] != 0 || mode > 11) {
      return kFailed;
    }
    // Four modes share a handle: mode 5 gives 1 + 5 / 4 = 2.
    return kFirstConsoleHandle + mode / 4;
  }
  case kWriteC: {
    std::uint8_t c = 0;
    if (!cpu_.read_memory(param, &c, 1)) {
      return kFailed;
    }
    (void)(out_.put(c) && out_.flush());
    return 0; // no result: r0 as it was is as good
  }
  case kWrite0:
    return write0(param);
  case kWrite: {
    const std::uint32_t handle = word(param);
    const std::uint32_t data = word(param + 4);
    const std::uint32_t length = word(param + 8);
    if (handle < kFirstConsoleHandle || handle > kLastConsoleHandle ||
        length > kLongestString) {
      return length; // nothing written
    }
    // SYS_WRITE returns the number of bytes not written, so 0 is success and the full length means
    // failure.
    return write_out(data, length) ? 0U : length;
  }
  case kIsTty:
    return word(param) >= kFirstConsoleHandle &&
                   word(param) <= kLastConsoleHandle
               ? 1U
               : 0U;
  case kClock: // centiseconds since the run began
    return static_cast<std::uint32_t>(machine_.now() / (10 * kMillisecond));
  case kErrno:
    return 0;
  // Neither exit case needs a break, because exit does not return.
  case kExit:
    // AArch32: r1 holds the reason itself.
    exit(param, 0);
  case kExitExtended:
    exit(word(param), word(param + 4));
  default:
    return kFailed;
  }
}

} // namespace sim
