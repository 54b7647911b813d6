// The serial link to the PC: USART2 on PA2 (transmit) and PA3 (receive),
// 230400 baud requested, 8N1, polled.
#include "usart.h"

// Configures USART2 for the PC link: HAL_UART_Init calls back HAL_UART_MspInit, which supplies
// clocks and pins before the registers are set.
UART_HandleTypeDef huart2;

void MX_USART2_UART_Init(void) {
  huart2.Instance = USART2;
  // The divider is a whole number: from an 8 MHz clock, 8000000 / 230400 is about 34.7, and 35
  // gives 228571 baud, 0.8% low.
  huart2.Init.BaudRate = 230400U;
  huart2.Init.WordLength = UART_WORDLENGTH_8B;
  huart2.Init.StopBits = UART_STOPBITS_1;
  huart2.Init.Parity = UART_PARITY_NONE;
  huart2.Init.Mode = UART_MODE_TX_RX;
  huart2.Init.HwFlowCtl = UART_HWCONTROL_NONE;
  huart2.Init.OverSampling = UART_OVERSAMPLING_16;
  huart2.Init.OneBitSampling = UART_ONE_BIT_SAMPLE_DISABLE;
  huart2.AdvancedInit.AdvFeatureInit = UART_ADVFEATURE_NO_INIT;
  if (HAL_UART_Init(&huart2) != HAL_OK) {
    Error_Handler();
  }
}

void HAL_UART_MspInit(UART_HandleTypeDef *uartHandle) {
  // The HAL calls this for every UART, so others are left alone.
  if (uartHandle->Instance != USART2) {
    return;
  }
  __HAL_RCC_USART2_CLK_ENABLE();
  __HAL_RCC_GPIOA_CLK_ENABLE();

  GPIO_InitTypeDef GPIO_InitStruct = {0, 0, 0, 0, 0};
  GPIO_InitStruct.Pin = GPIO_PIN_2 | GPIO_PIN_3;
  GPIO_InitStruct.Mode = GPIO_MODE_AF_PP;
  GPIO_InitStruct.Pull = GPIO_NOPULL;
  GPIO_InitStruct.Speed = GPIO_SPEED_FREQ_HIGH;
  GPIO_InitStruct.Alternate = GPIO_AF7_USART2;
  HAL_GPIO_Init(GPIOA, &GPIO_InitStruct);
}
