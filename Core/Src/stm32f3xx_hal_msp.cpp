// The platform's per-peripheral hooks: clocks, pins, DMA links and
// interrupt priorities, each acting only for its own instance.
#include "main.h"

void HAL_MspInit(void) {
  __HAL_RCC_SYSCFG_CLK_ENABLE();
  __HAL_RCC_PWR_CLK_ENABLE();
}

// I2C1 on PB6 (SCL) and PB7 (SDA), open drain with the board's pull-ups;
// transfers are polled, so no interrupt.
void HAL_I2C_MspInit(I2C_HandleTypeDef *i2cHandle) {
  if (i2cHandle->Instance != I2C1) {
    return;
  }
  GPIO_InitTypeDef GPIO_InitStruct = {0, 0, 0, 0, 0};
  __HAL_RCC_GPIOB_CLK_ENABLE();
  GPIO_InitStruct.Pin = GPIO_PIN_6 | GPIO_PIN_7;
  GPIO_InitStruct.Mode = GPIO_MODE_AF_OD;
  GPIO_InitStruct.Pull = GPIO_NOPULL;
  GPIO_InitStruct.Speed = GPIO_SPEED_FREQ_HIGH;
  GPIO_InitStruct.Alternate = GPIO_AF4_I2C1;
  HAL_GPIO_Init(GPIOB, &GPIO_InitStruct);
  __HAL_RCC_I2C1_CLK_ENABLE();
}
