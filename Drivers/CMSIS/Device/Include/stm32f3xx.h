// Device family umbrella: this firmware targets the STM32F334x8 only.
#pragma once

#include "stm32f334x8.h"

// Register access helpers. The set, clear and modify forms read and then write, so a change an
// interrupt makes in between is overwritten.
#define SET_BIT(REG, BIT) ((REG) |= (BIT))
#define CLEAR_BIT(REG, BIT) ((REG) &= ~(BIT))
#define READ_BIT(REG, BIT) ((REG) & (BIT))
#define WRITE_REG(REG, VAL) ((REG) = (VAL))
#define READ_REG(REG) ((REG))
#define MODIFY_REG(REG, CLEARMASK, SETMASK)                                    \
  WRITE_REG((REG), (((READ_REG(REG)) & (~(CLEARMASK))) | (SETMASK)))

typedef enum { DISABLE = 0U, ENABLE = 1U } FunctionalState;
