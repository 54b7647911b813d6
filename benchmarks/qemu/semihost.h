// Output and exit through Arm semihosting (QEMU -semihosting).
#pragma once

#include <stdint.h>

void semihost_write(const char *text);
void semihost_write_u32(uint32_t value);
[[noreturn]] void semihost_exit(bool success);
