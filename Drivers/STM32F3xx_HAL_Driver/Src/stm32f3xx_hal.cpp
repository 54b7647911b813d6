/*
 * Starts the HAL and keeps the tick that its waits are measured by. HAL_Init sets the priority
 * grouping, starts SysTick through HAL_InitTick and then runs the board hook HAL_MspInit, which
 * can thus rely on the tick being configured. HAL_IncTick advances uwTick, and HAL_Delay measures
 * differences of it, so a delay ends only while that increment keeps being called.
 */
#include "stm32f3xx_hal.h"

#include "system_stm32f3xx.h"

volatile uint32_t uwTick;
uint32_t uwTickPrio = (1U << __NVIC_PRIO_BITS); // no priority yet
HAL_TickFreqTypeDef uwTickFreq = HAL_TICK_FREQ_1KHZ;

HAL_StatusTypeDef HAL_Init(void) {
#if (PREFETCH_ENABLE != 0U)
  __HAL_FLASH_PREFETCH_BUFFER_ENABLE();
#endif
  HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
  // The time base runs from the reset clock until the clocks are set.
  (void)HAL_InitTick(TICK_INT_PRIORITY);
  HAL_MspInit();
  return HAL_OK;
}

__attribute__((weak)) void HAL_MspInit(void) {}

__attribute__((weak)) HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority) {
  if (uwTickFreq == 0U) {
    return HAL_ERROR;
  }
  // At 8 MHz with a 1 ms tick this is 8000000 / 1000 = 8000 core clocks per tick.
  if (HAL_SYSTICK_Config(SystemCoreClock / (1000U / uwTickFreq)) != 0U) {
    return HAL_ERROR;
  }
  if (TickPriority >= (1U << __NVIC_PRIO_BITS)) {
    return HAL_ERROR;
  }
  HAL_NVIC_SetPriority(SysTick_IRQn, TickPriority, 0U);
  uwTickPrio = TickPriority;
  return HAL_OK;
}

void HAL_IncTick(void) {
  uwTick = uwTick + uwTickFreq;
}

uint32_t HAL_GetTick(void) {
  return uwTick;
}

// At least Delay full milliseconds: the tick in progress does not count.
void HAL_Delay(uint32_t Delay) {
  const uint32_t tickstart = HAL_GetTick();
  uint32_t wait = Delay;
  // HAL_MAX_DELAY is left alone, since adding to it would wrap to almost no wait.
  if (wait < HAL_MAX_DELAY) {
    wait += static_cast<uint32_t>(uwTickFreq);
  }
  // Unsigned subtraction stays right when the tick wraps: from 0xFFFFFFFE to 3 is 5 ticks.
  while ((HAL_GetTick() - tickstart) < wait) {
    __NOP();
  }
}

HAL_StatusTypeDef HAL_WaitBits(const dev_reg32 &reg, uint32_t mask,
                               uint32_t expected, uint32_t timeout_ms) {
  HAL_TimeoutTypeDef t;
  HAL_Timeout_Start(&t);
  while ((reg & mask) != expected) {
    if (HAL_Timeout_Elapsed(&t) > timeout_ms) {
      return HAL_TIMEOUT;
    }
  }
  return HAL_OK;
}
