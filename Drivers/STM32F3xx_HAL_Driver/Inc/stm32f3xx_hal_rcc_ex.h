// Peripheral kernel clock selection.
#pragma once

#include "stm32f3xx_hal_def.h"

// One bit per peripheral, combined in PeriphClockSelection, which names the selections that a call
// is about.
#define RCC_PERIPHCLK_USART1 0x00000001U
#define RCC_PERIPHCLK_I2C1 0x00000020U
#define RCC_PERIPHCLK_ADC12 0x00000080U
#define RCC_PERIPHCLK_TIM1 0x00001000U

#define RCC_I2C1CLKSOURCE_HSI 0x00000000U
#define RCC_I2C1CLKSOURCE_SYSCLK RCC_CFGR3_I2C1SW

#define RCC_ADC12PLLCLK_OFF 0x00000000U
// Bit 8 switches the PLL clock on and bits 4-7 pick the divider, so division by one is 0x100
// rather than zero.
#define RCC_ADC12PLLCLK_DIV1 0x00000100U
#define RCC_ADC12PLLCLK_DIV2 0x00000110U

typedef struct {
  uint32_t PeriphClockSelection;
  uint32_t RTCClockSelection;
  uint32_t Usart1ClockSelection;
  uint32_t I2c1ClockSelection;
  uint32_t Adc12ClockSelection;
  uint32_t Tim1ClockSelection;
} RCC_PeriphCLKInitTypeDef;

HAL_StatusTypeDef
HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef *PeriphClkInit);
