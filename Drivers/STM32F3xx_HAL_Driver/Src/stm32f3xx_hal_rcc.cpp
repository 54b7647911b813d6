/*
 * Sets up the clock tree and reports its frequencies. Bring the oscillators up first, then switch
 * the system clock to one of them. Turning an oscillator on or off and switching the system clock
 * are each followed by a bounded wait for the hardware's status bits, and a failure returns at
 * once, leaving earlier steps in place. The switch also refreshes SystemCoreClock, the cached
 * value from which the bus frequencies are computed.
 */
#include "stm32f3xx_hal.h"

#include "system_stm32f3xx.h"

namespace {

// Gives the source in actual use (SWS), which can lag behind the one requested in SW.
uint32_t sysclk_source() {
  return (RCC->CFGR & RCC_CFGR_SWS_Msk) >> RCC_CFGR_SWS_Pos;
}

} // namespace

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef *RCC_OscInitStruct) {
  if (RCC_OscInitStruct == nullptr) {
    return HAL_ERROR;
  }
  if ((RCC_OscInitStruct->OscillatorType & RCC_OSCILLATORTYPE_HSI) != 0U) {
    // The HSI also clocks the core indirectly when the PLL runs from it: PLLSRC clear selects
    // HSI/2.
    const bool hsi_is_sysclk = sysclk_source() == RCC_SYSCLKSOURCE_HSI ||
                               (sysclk_source() == RCC_SYSCLKSOURCE_PLLCLK &&
                                (RCC->CFGR & RCC_CFGR_PLLSRC) == 0U);
    if (hsi_is_sysclk) {
      // It clocks the core: it cannot be stopped, only trimmed.
      if (((RCC->CR & RCC_CR_HSIRDY) == 0U) &&
          (RCC_OscInitStruct->HSIState != RCC_HSI_ON)) {
        return HAL_ERROR;
      }
      MODIFY_REG(RCC->CR, RCC_CR_HSITRIM_Msk,
                 RCC_OscInitStruct->HSICalibrationValue << RCC_CR_HSITRIM_Pos);
    } else if (RCC_OscInitStruct->HSIState != RCC_HSI_OFF) {
      SET_BIT(RCC->CR, RCC_CR_HSION);
      if (HAL_WaitBits(RCC->CR, RCC_CR_HSIRDY, RCC_CR_HSIRDY,
                       RCC_HSI_TIMEOUT_MS) != HAL_OK) {
        return HAL_TIMEOUT;
      }
      MODIFY_REG(RCC->CR, RCC_CR_HSITRIM_Msk,
                 RCC_OscInitStruct->HSICalibrationValue << RCC_CR_HSITRIM_Pos);
    } else {
      CLEAR_BIT(RCC->CR, RCC_CR_HSION);
      if (HAL_WaitBits(RCC->CR, RCC_CR_HSIRDY, 0U, RCC_HSI_TIMEOUT_MS) !=
          HAL_OK) {
        return HAL_TIMEOUT;
      }
    }
  }

  const uint32_t pll_state = RCC_OscInitStruct->PLL.PLLState;
  // RCC_PLL_NONE leaves the PLL alone; a value other than RCC_PLL_ON stops it and leaves it off.
  if (pll_state != RCC_PLL_NONE) {
    if (sysclk_source() == RCC_SYSCLKSOURCE_PLLCLK) {
      return HAL_ERROR; // the PLL clocks the core and cannot be changed
    }
    // Source and multiplier can be written only while the PLL is off, hence the wait for PLLRDY to
    // drop.
    CLEAR_BIT(RCC->CR, RCC_CR_PLLON);
    if (HAL_WaitBits(RCC->CR, RCC_CR_PLLRDY, 0U, RCC_PLL_TIMEOUT_MS) !=
        HAL_OK) {
      return HAL_TIMEOUT;
    }
    if (pll_state == RCC_PLL_ON) {
      MODIFY_REG(RCC->CFGR, RCC_CFGR_PLLSRC_Msk | RCC_CFGR_PLLMUL_Msk,
                 RCC_OscInitStruct->PLL.PLLSource |
                     RCC_OscInitStruct->PLL.PLLMUL);
      SET_BIT(RCC->CR, RCC_CR_PLLON);
      if (HAL_WaitBits(RCC->CR, RCC_CR_PLLRDY, RCC_CR_PLLRDY,
                       RCC_PLL_TIMEOUT_MS) != HAL_OK) {
        return HAL_TIMEOUT;
      }
    }
  }
  return HAL_OK;
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef *RCC_ClkInitStruct,
                                      uint32_t FLatency) {
  if (RCC_ClkInitStruct == nullptr) {
    return HAL_ERROR;
  }
  // More wait states before a faster clock; the read-back proves them.
  if (FLatency > __HAL_FLASH_GET_LATENCY()) {
    __HAL_FLASH_SET_LATENCY(FLatency);
    if (__HAL_FLASH_GET_LATENCY() != FLatency) {
      return HAL_ERROR;
    }
  }
  if ((RCC_ClkInitStruct->ClockType & RCC_CLOCKTYPE_HCLK) != 0U) {
    MODIFY_REG(RCC->CFGR, RCC_CFGR_HPRE_Msk, RCC_ClkInitStruct->AHBCLKDivider);
  }
  if ((RCC_ClkInitStruct->ClockType & RCC_CLOCKTYPE_SYSCLK) != 0U) {
    const uint32_t source = RCC_ClkInitStruct->SYSCLKSource;
    if (source == RCC_SYSCLKSOURCE_HSI) {
      // A source must be running before it is selected; HAL_RCC_OscConfig gets it there.
      if ((RCC->CR & RCC_CR_HSIRDY) == 0U) {
        return HAL_ERROR;
      }
    } else if (source == RCC_SYSCLKSOURCE_PLLCLK) {
      if ((RCC->CR & RCC_CR_PLLRDY) == 0U) {
        return HAL_ERROR;
      }
    } else {
      return HAL_ERROR; // no external oscillator on this board
    }
    MODIFY_REG(RCC->CFGR, RCC_CFGR_SW_Msk, source);
    // SW and SWS use the same codes, so the expected status is the source moved to the SWS field:
    // the PLL, code 2, is awaited as 2 << 2 = 8.
    if (HAL_WaitBits(RCC->CFGR, RCC_CFGR_SWS_Msk, source << RCC_CFGR_SWS_Pos,
                     RCC_CLOCKSWITCH_TIMEOUT_MS) != HAL_OK) {
      return HAL_TIMEOUT;
    }
  }
  // Wait states are lowered only after the switch, when the slower clock is already running;
  // earlier, flash reads could fail.
  if (FLatency < __HAL_FLASH_GET_LATENCY()) {
    __HAL_FLASH_SET_LATENCY(FLatency);
    if (__HAL_FLASH_GET_LATENCY() != FLatency) {
      return HAL_ERROR;
    }
  }
  if ((RCC_ClkInitStruct->ClockType & RCC_CLOCKTYPE_PCLK1) != 0U) {
    MODIFY_REG(RCC->CFGR, RCC_CFGR_PPRE1_Msk,
               RCC_ClkInitStruct->APB1CLKDivider);
  }
  if ((RCC_ClkInitStruct->ClockType & RCC_CLOCKTYPE_PCLK2) != 0U) {
    // The APB2 divider is given in the PPRE1 encoding; the PPRE2 field lies three bits higher.
    MODIFY_REG(RCC->CFGR, RCC_CFGR_PPRE2_Msk,
               RCC_ClkInitStruct->APB2CLKDivider << 3U);
  }
  // The tick is timed from the core clock, so SystemCoreClock must be current before the tick is
  // set up again.
  SystemCoreClockUpdate();
  return HAL_InitTick(uwTickPrio);
}

uint32_t HAL_RCC_GetSysClockFreq(void) {
  const uint32_t cfgr = RCC->CFGR;
  if (((cfgr & RCC_CFGR_SWS_Msk) >> RCC_CFGR_SWS_Pos) ==
      RCC_SYSCLKSOURCE_PLLCLK) {
    // The PLL input is taken as HSI/2. With an 8 MHz HSI, code 7 means times 9 and gives 36 MHz;
    // code 15 would mean 17 and is capped at 16.
    const uint32_t mul =
        ((cfgr & RCC_CFGR_PLLMUL_Msk) >> RCC_CFGR_PLLMUL_Pos) + 2U;
    return (HSI_VALUE / 2U) * (mul > 16U ? 16U : mul);
  }
  return HSI_VALUE;
}

// Returns the cached value, which is right only if SystemCoreClockUpdate has run since the last
// clock change.
uint32_t HAL_RCC_GetHCLKFreq(void) {
  return SystemCoreClock;
}

uint32_t HAL_RCC_GetPCLK1Freq(void) {
  // Codes 0 to 3 mean no division, 4 to 7 divide by 2, 4, 8 and 16. At 64 MHz, code 5 gives 64 >>
  // 2 = 16 MHz.
  static const uint8_t shift[8] = {0, 0, 0, 0, 1, 2, 3, 4};
  return SystemCoreClock >>
         shift[(RCC->CFGR & RCC_CFGR_PPRE1_Msk) >> RCC_CFGR_PPRE1_Pos];
}

uint32_t HAL_RCC_GetPCLK2Freq(void) {
  static const uint8_t shift[8] = {0, 0, 0, 0, 1, 2, 3, 4};
  return SystemCoreClock >>
         shift[(RCC->CFGR & RCC_CFGR_PPRE2_Msk) >> RCC_CFGR_PPRE2_Pos];
}

HAL_StatusTypeDef
HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef *PeriphClkInit) {
  if (PeriphClkInit == nullptr) {
    return HAL_ERROR;
  }
  // Only clocks named in this mask are touched, in the order below; a read-back that differs
  // returns before the later ones are written.
  const uint32_t sel = PeriphClkInit->PeriphClockSelection;
  if ((sel & RCC_PERIPHCLK_USART1) != 0U) {
    MODIFY_REG(RCC->CFGR3, RCC_CFGR3_USART1SW_Msk,
               PeriphClkInit->Usart1ClockSelection);
    if ((RCC->CFGR3 & RCC_CFGR3_USART1SW_Msk) !=
        PeriphClkInit->Usart1ClockSelection) {
      return HAL_ERROR;
    }
  }
  if ((sel & RCC_PERIPHCLK_I2C1) != 0U) {
    MODIFY_REG(RCC->CFGR3, RCC_CFGR3_I2C1SW_Msk,
               PeriphClkInit->I2c1ClockSelection);
    // The kernel clock mux must show the selection before I2C1 is used.
    if ((RCC->CFGR3 & RCC_CFGR3_I2C1SW_Msk) !=
        PeriphClkInit->I2c1ClockSelection) {
      return HAL_ERROR;
    }
  }
  if ((sel & RCC_PERIPHCLK_ADC12) != 0U) {
    MODIFY_REG(RCC->CFGR2, RCC_CFGR2_ADC12PRES_Msk,
               PeriphClkInit->Adc12ClockSelection);
    if ((RCC->CFGR2 & RCC_CFGR2_ADC12PRES_Msk) !=
        PeriphClkInit->Adc12ClockSelection) {
      return HAL_ERROR;
    }
  }
  if ((sel & RCC_PERIPHCLK_TIM1) != 0U) {
    MODIFY_REG(RCC->CFGR3, RCC_CFGR3_TIM1SW_Msk,
               PeriphClkInit->Tim1ClockSelection);
  }
  return HAL_OK;
}
