// The platform's per-peripheral hooks: clocks, pins, DMA links and
// interrupt priorities, each acting only for its own instance.
#include "main.h"

void HAL_MspInit(void) {
  __HAL_RCC_SYSCFG_CLK_ENABLE();
  __HAL_RCC_PWR_CLK_ENABLE();
}
