/*
 * Each routine here ends in one semihosting trap, a breakpoint the host answers: operation number
 * in r0, argument in r1, result back in r0.
 */
#include "semihost.h"

namespace {

constexpr uint32_t kSysWrite0 = 0x04U;
constexpr uint32_t kSysExit = 0x18U;
constexpr uint32_t kApplicationExit = 0x20026U;
constexpr uint32_t kRunTimeError = 0x20023U;

uint32_t semihost_call(uint32_t op, uint32_t arg) {
  register uint32_t r0 __asm("r0") = op;
  register uint32_t r1 __asm("r1") = arg;
  // The memory clobber makes the compiler store the text before the host reads it through the
  // pointer.
  __asm volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
  return r0;
}

} // namespace

void semihost_write(const char *text) {
  (void)semihost_call(kSysWrite0,
                      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(text)));
}

void semihost_write_u32(uint32_t value) {
  // Ten digits for 4294967295 plus the terminator; filled from the end, so 305 starts at index 7.
  char digits[11];
  int i = 10;
  digits[i] = '\0';
  do {
    i = i - 1;
    digits[i] = static_cast<char>('0' + value % 10U);
    value = value / 10U;
  } while (value != 0U);
  semihost_write(&digits[i]);
}

void semihost_exit(bool success) {
  (void)semihost_call(kSysExit, success ? kApplicationExit : kRunTimeError);
  while (true) {
  }
}
