// ARM semihosting for the emulated core (`BKPT 0xAB`, the operation in r0,
// its parameter block at r1): the console writes go to the bench's standard
// output or a file, SYS_CLOCK gives bench time, SYS_EXIT ends the run with
// the status the firmware gives. Other operations answer -1.
#pragma once

#include <cstdint>
#include <string>

#include "bench/output_file.h"
#include "core/machine.h"
#include "cpu/cortex_m.h"

namespace sim {

class Semihosting {
public:
  static constexpr std::uint8_t kBkptImmediate = 0xAB;
  // Operation numbers, as ARM defines the semihosting interface.
  static constexpr std::uint32_t kOpen = 0x01;
  static constexpr std::uint32_t kWriteC = 0x03;
  static constexpr std::uint32_t kWrite0 = 0x04;
  static constexpr std::uint32_t kWrite = 0x05;
  static constexpr std::uint32_t kIsTty = 0x09;
  static constexpr std::uint32_t kClock = 0x10;
  static constexpr std::uint32_t kErrno = 0x13;
  static constexpr std::uint32_t kExit = 0x18;
  static constexpr std::uint32_t kExitExtended = 0x20;
  // SYS_EXIT's reason for a normal end of the application.
  static constexpr std::uint32_t kApplicationExit = 0x20026;

  Semihosting(Machine &machine, CortexM &cpu, OutputFile &out)
      : machine_(machine), cpu_(cpu), out_(out) {}

  // Serves the call the core stopped on (a BKPT 0xAB) and moves the core
  // past it; false for any other BKPT. SYS_EXIT ends the run
  // (semihosting-exit, with its status).
  bool serve();

private:
  std::uint32_t call(std::uint32_t op, std::uint32_t param);
  std::uint32_t word(std::uint32_t address);
  bool write_out(std::uint32_t address, std::uint32_t length);
  std::uint32_t write0(std::uint32_t address);
  [[noreturn]] void exit(std::uint32_t reason, std::uint32_t subcode);

  Machine &machine_;
  CortexM &cpu_;
  OutputFile &out_;
};

} // namespace sim
