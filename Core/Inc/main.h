// The instrument's foreground: start-up, operator loop, reports and the
// small drivers that live beside them.
#pragma once

#include "stm32f3xx_hal.h"

void Error_Handler(void);
void SystemClock_Config(void);
void SensMoteur(int S);

extern volatile uint16_t etat;

void mcp23s08_init(void);
void mcp23s08_write(uint8_t data);
void ARChenillard(int Combien);
