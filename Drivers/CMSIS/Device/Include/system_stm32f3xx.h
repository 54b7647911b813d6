// System start-up: floating-point unit access and the core clock value.
#pragma once

#include <stdint.h>

// Core clock in Hz; 8 MHz from the internal RC oscillator at reset.
extern uint32_t SystemCoreClock;

extern "C" void SystemInit(void);
void SystemCoreClockUpdate(void);
