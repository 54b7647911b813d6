// Reset and clock control: oscillators, PLL, bus clocks, clock enables.
#pragma once

#include "stm32f3xx_hal_def.h"

// One bit per oscillator, so a single call can name several: HSE and HSI together are 0x3.
#define RCC_OSCILLATORTYPE_NONE 0x00000000U
#define RCC_OSCILLATORTYPE_HSE 0x00000001U
#define RCC_OSCILLATORTYPE_HSI 0x00000002U
#define RCC_OSCILLATORTYPE_LSE 0x00000004U
#define RCC_OSCILLATORTYPE_LSI 0x00000008U

#define RCC_HSI_OFF 0x00000000U
#define RCC_HSI_ON RCC_CR_HSION
#define RCC_HSICALIBRATION_DEFAULT 0x10U

// NONE differs from OFF, so a zeroed PLL struct does not ask for the PLL to be stopped.
#define RCC_PLL_NONE 0x00000000U
#define RCC_PLL_OFF 0x00000001U
#define RCC_PLL_ON 0x00000002U

#define RCC_PLLSOURCE_HSI 0x00000000U
#define RCC_PLLSOURCE_HSE RCC_CFGR_PLLSRC

// The factor minus two, placed at bit 18. MUL3 is 1 << 18, or 0x00040000, and MUL16 is 14 << 18,
// or 0x00380000.
#define RCC_PLL_MUL2 0x00000000U
#define RCC_PLL_MUL3 0x00040000U
#define RCC_PLL_MUL4 0x00080000U
#define RCC_PLL_MUL16 0x00380000U

// One bit per clock, combined in ClockType to name the clocks a call is about.
#define RCC_CLOCKTYPE_SYSCLK 0x00000001U
#define RCC_CLOCKTYPE_HCLK 0x00000002U
#define RCC_CLOCKTYPE_PCLK1 0x00000004U
#define RCC_CLOCKTYPE_PCLK2 0x00000008U

#define RCC_SYSCLKSOURCE_HSI 0x00000000U
#define RCC_SYSCLKSOURCE_HSE 0x00000001U
#define RCC_SYSCLKSOURCE_PLLCLK 0x00000002U

#define RCC_SYSCLK_DIV1 0x00000000U
#define RCC_HCLK_DIV1 0x00000000U
// This is the code for the APB1 prescaler field at bits 8-10. The APB2 field lies three bits
// higher in CFGR, so the same value has to be shifted left by 3 to reach it.
#define RCC_HCLK_DIV2 0x00000400U

// The hardware accepts a new source or multiplier only while the PLL is stopped, so the PLL can't
// feed the system clock during that change.
typedef struct {
  uint32_t PLLState;
  uint32_t PLLSource;
  uint32_t PLLMUL;
} RCC_PLLInitTypeDef;

typedef struct {
  // Says which of the oscillator fields below are meant; it is a combination of the
  // RCC_OSCILLATORTYPE bits.
  uint32_t OscillatorType;
  uint32_t HSEState;
  uint32_t HSEPredivValue;
  uint32_t LSEState;
  uint32_t HSIState;
  uint32_t HSICalibrationValue;
  uint32_t LSIState;
  RCC_PLLInitTypeDef PLL;
} RCC_OscInitTypeDef;

typedef struct {
  uint32_t ClockType;
  uint32_t SYSCLKSource;
  uint32_t AHBCLKDivider;
  uint32_t APB1CLKDivider;
  uint32_t APB2CLKDivider;
} RCC_ClkInitTypeDef;

// Readiness waits, in milliseconds of the HAL tick.
#define RCC_HSI_TIMEOUT_MS 2U
#define RCC_PLL_TIMEOUT_MS 2U
#define RCC_CLOCKSWITCH_TIMEOUT_MS 5000U

// Run this before HAL_RCC_ClockConfig when the system clock is to come from an oscillator or PLL
// that is not running yet, because the switch needs a ready source.
HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef *RCC_OscInitStruct);
// FLatency is one of the FLASH_LATENCY values and has to suit the new HCLK, not the old one.
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef *RCC_ClkInitStruct,
                                      uint32_t FLatency);
uint32_t HAL_RCC_GetSysClockFreq(void);
uint32_t HAL_RCC_GetHCLKFreq(void);
uint32_t HAL_RCC_GetPCLK1Freq(void);
uint32_t HAL_RCC_GetPCLK2Freq(void);

// Clock enables. The read-back makes the enable take effect before the
// peripheral is touched.
#define RCC_CLK_ENABLE(REG, BIT)                                               \
  do {                                                                         \
    SET_BIT(RCC->REG, (BIT));                                                  \
    const uint32_t tmpreg = READ_BIT(RCC->REG, (BIT));                         \
    UNUSED(tmpreg);                                                            \
  } while (0)

// A peripheral's clock has to be on before its first register write, because writes to an
// unclocked block are lost. The bus matters too: the GPIO ports, DMA and ADC are enabled in
// AHBENR, the others in APB1ENR or APB2ENR.
#define __HAL_RCC_GPIOA_CLK_ENABLE() RCC_CLK_ENABLE(AHBENR, RCC_AHBENR_IOPAEN)
#define __HAL_RCC_GPIOB_CLK_ENABLE() RCC_CLK_ENABLE(AHBENR, RCC_AHBENR_IOPBEN)
#define __HAL_RCC_GPIOC_CLK_ENABLE() RCC_CLK_ENABLE(AHBENR, RCC_AHBENR_IOPCEN)
#define __HAL_RCC_GPIOD_CLK_ENABLE() RCC_CLK_ENABLE(AHBENR, RCC_AHBENR_IOPDEN)
#define __HAL_RCC_DMA1_CLK_ENABLE() RCC_CLK_ENABLE(AHBENR, RCC_AHBENR_DMAEN)
// ADC1 and ADC2 share this one enable bit.
#define __HAL_RCC_ADC12_CLK_ENABLE() RCC_CLK_ENABLE(AHBENR, RCC_AHBENR_ADC12EN)
#define __HAL_RCC_SYSCFG_CLK_ENABLE()                                          \
  RCC_CLK_ENABLE(APB2ENR, RCC_APB2ENR_SYSCFGEN)
#define __HAL_RCC_SPI1_CLK_ENABLE() RCC_CLK_ENABLE(APB2ENR, RCC_APB2ENR_SPI1EN)
#define __HAL_RCC_TIM17_CLK_ENABLE()                                           \
  RCC_CLK_ENABLE(APB2ENR, RCC_APB2ENR_TIM17EN)
#define __HAL_RCC_TIM2_CLK_ENABLE() RCC_CLK_ENABLE(APB1ENR, RCC_APB1ENR_TIM2EN)
#define __HAL_RCC_USART2_CLK_ENABLE()                                          \
  RCC_CLK_ENABLE(APB1ENR, RCC_APB1ENR_USART2EN)
#define __HAL_RCC_I2C1_CLK_ENABLE() RCC_CLK_ENABLE(APB1ENR, RCC_APB1ENR_I2C1EN)
#define __HAL_RCC_PWR_CLK_ENABLE() RCC_CLK_ENABLE(APB1ENR, RCC_APB1ENR_PWREN)
