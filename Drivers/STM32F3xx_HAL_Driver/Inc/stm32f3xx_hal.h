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

// The time of a HAL wait, in whole tick periods (milliseconds) since its
// start. It is counted from SysTick's own counter, which runs with
// interrupts masked and inside every handler, where the tick interrupt
// cannot run and uwTick stands still: COUNTFLAG is set each time the
// counter reaches 0 and cleared by reading CTRL, which only the waits do. A
// wait looks far more often than once per period; should a pre-empting
// handler hide whole periods, the tick counts them once its interrupt has
// run, so the larger of the two is taken.
typedef struct {
  uint32_t tickstart; // uwTick at the start
  uint32_t reloads;   // periods the counter has ended since the start
} HAL_TimeoutTypeDef;

// Inlined: the waits run in handlers, where a call would add a frame.
__attribute__((always_inline)) inline void
HAL_Timeout_Start(HAL_TimeoutTypeDef *t) {
  t->tickstart = uwTick;
  // A period that ended before the start does not count.
  (void)(SysTick->CTRL & SysTick_CTRL_COUNTFLAG_Msk);
  t->reloads = 0U;
}

__attribute__((always_inline)) inline uint32_t
HAL_Timeout_Elapsed(HAL_TimeoutTypeDef *t) {
  if ((SysTick->CTRL & SysTick_CTRL_COUNTFLAG_Msk) != 0U) {
    t->reloads = t->reloads + 1U;
  }
  const uint32_t ticks = uwTick - t->tickstart;
  return (ticks > t->reloads) ? ticks : t->reloads;
}

// For the HAL's own set-up waits: until (reg & mask) == expected, or
// HAL_TIMEOUT once more than timeout_ms milliseconds have passed.
HAL_StatusTypeDef HAL_WaitBits(const dev_reg32 &reg, uint32_t mask,
                               uint32_t expected, uint32_t timeout_ms);
