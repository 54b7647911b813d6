// The HAL subset used by this firmware: time base, clocks, pins and the
// peripherals of the board.
#pragma once

#include "stm32f3xx_hal_conf.h"
#include "stm32f3xx_hal_def.h"

#include "stm32f3xx_hal_cortex.h"
#include "stm32f3xx_hal_flash.h"
#include "stm32f3xx_hal_gpio.h"
#include "stm32f3xx_hal_rcc.h"
#include "stm32f3xx_hal_rcc_ex.h"

#include "stm32f3xx_hal_adc.h"
#include "stm32f3xx_hal_dma.h"
#include "stm32f3xx_hal_i2c.h"
#include "stm32f3xx_hal_spi.h"
#include "stm32f3xx_hal_tim.h"
#include "stm32f3xx_hal_uart.h"

// Tick frequency: the tick counts milliseconds.
typedef enum { HAL_TICK_FREQ_1KHZ = 1U } HAL_TickFreqTypeDef;

extern volatile uint32_t uwTick;
extern uint32_t uwTickPrio;
extern HAL_TickFreqTypeDef uwTickFreq;

HAL_StatusTypeDef HAL_Init(void);
void HAL_MspInit(void);
HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority);
void HAL_IncTick(void);
uint32_t HAL_GetTick(void);
void HAL_Delay(uint32_t Delay);

// For the HAL's own set-up waits: until (reg & mask) == expected, or
// HAL_TIMEOUT once more than timeout_ms ticks have passed.
HAL_StatusTypeDef HAL_WaitBits(const dev_reg32 &reg, uint32_t mask,
                               uint32_t expected, uint32_t timeout_ms);
