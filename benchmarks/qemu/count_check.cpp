// A sequence of known length outside the driver, run as the first region:
// the report refuses the figures unless the instruction counter finds
// exactly 101 instructions, two of them FP divide/square root and two
// integer divides. Divides by zero do not trap with the reset settings.
#include "budget_driver.h"

extern "C" __attribute__((naked, noinline)) void budget_count_check(void) {
  __asm volatile(".rept 96\n"
                 "nop\n"
                 ".endr\n"
                 "vdiv.f32 s0, s0, s1\n"
                 "vsqrt.f32 s1, s1\n"
                 "sdiv r0, r0, r1\n"
                 "udiv r1, r1, r2\n"
                 "bx lr\n");
}
