/*
 * Forwards the HAL's interrupt and SysTick calls to the matching CMSIS core functions, keeping no
 * state.
 */
#include "stm32f3xx_hal.h"

void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup) {
  NVIC_SetPriorityGrouping(PriorityGroup);
}

// Packs both levels under the grouping in force, so the grouping must be set first.
void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority,
                          uint32_t SubPriority) {
  NVIC_SetPriority(IRQn, NVIC_EncodePriority(NVIC_GetPriorityGrouping(),
                                             PreemptPriority, SubPriority));
}

void HAL_NVIC_EnableIRQ(IRQn_Type IRQn) {
  NVIC_EnableIRQ(IRQn);
}

void HAL_NVIC_DisableIRQ(IRQn_Type IRQn) {
  NVIC_DisableIRQ(IRQn);
}

uint32_t HAL_SYSTICK_Config(uint32_t TicksNumb) {
  return SysTick_Config(TicksNumb);
}
