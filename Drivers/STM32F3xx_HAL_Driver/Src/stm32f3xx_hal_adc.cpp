/*
 * Runs regular conversions of one channel and moves the results to memory by DMA. HAL_ADC_Init
 * powers the regulator and writes the settings, HAL_ADC_ConfigChannel selects the input, and
 * HAL_ADC_Start_DMA enables the converter, arms the channel and starts. After that, control comes
 * back through interrupts: the DMA callbacks and HAL_ADC_IRQHandler update State and ErrorCode in
 * the handle and call the weak user callbacks. Settings have to come before the start, because the
 * configuration calls refuse an enabled or running converter.
 */
#include "stm32f3xx_hal.h"

#include "system_stm32f3xx.h"

namespace {

// ADVREGEN[1:0] of the reference manual: 10 off, 00 intermediate, 01 on.
constexpr uint32_t kRegulatorBits = ADC_CR_DEEPPWD | ADC_CR_ADVREGEN;
// CR bits that are set by software and cleared by hardware: writing 0 to
// them has no effect, so CR is never read-modified-written with them.
constexpr uint32_t kCrCommandBits = ADC_CR_ADCAL | ADC_CR_JADSTP |
                                    ADC_CR_ADSTP | ADC_CR_JADSTART |
                                    ADC_CR_ADSTART | ADC_CR_ADDIS | ADC_CR_ADEN;

// Takes the command bits out of the value read, so that a command still in progress is not written
// back as a second request. The regulator bits are kept, so the converter stays powered.
void cr_command(ADC_TypeDef *adc, uint32_t bit) {
  const uint32_t cr = adc->CR;
  adc->CR = (cr & ~kCrCommandBits) | bit;
}

// Busy-waits at least `us` microseconds on the core's SysTick count, which
// runs from HAL_Init on.
void wait_us(uint32_t us) {
  // SysTick counts LOAD + 1 clocks per round.
  const uint32_t reload = (SysTick->LOAD & SysTick_LOAD_RELOAD_Msk) + 1U;
  // At 72 MHz, 10 us needs 10 * 72 = 720 counts. The division drops fractions of a MHz.
  const uint32_t needed = us * (SystemCoreClock / 1000000U);
  uint32_t last = SysTick->VAL;
  uint32_t elapsed = 0U;
  // Adds up the steps between reads, so a wait may span several reloads. If an interrupt holds the
  // loop up for a whole round, that round goes uncounted and the wait gets longer, not shorter.
  while (elapsed < needed) {
    const uint32_t now = SysTick->VAL;
    // SysTick counts down and reloads.
    elapsed += (now <= last) ? (last - now) : (last + reload - now);
    // Example of a reload in between: last 100, now 7950 and reload 8000 add 100 + 8000 - 7950 =
    // 150.
    last = now;
  }
}

// `cr`: the control register as the caller just read it.
HAL_StatusTypeDef adc_enable(ADC_HandleTypeDef *hadc, uint32_t cr) {
  ADC_TypeDef *adc = hadc->Instance;
  // Both bits are needed: ADEN alone says that enabling was requested, ADRDY that it has finished.
  if ((cr & ADC_CR_ADEN) != 0U && (adc->ISR & ADC_ISR_ADRDY) != 0U) {
    return HAL_OK;
  }
  // Without this clear, a flag left from an earlier enable would end the wait below at once.
  adc->ISR = ADC_ISR_ADRDY; // write 1 to clear a stale ready flag
  adc->CR = (cr & ~kCrCommandBits) | ADC_CR_ADEN;
  if (HAL_WaitBits(adc->ISR, ADC_ISR_ADRDY, ADC_ISR_ADRDY,
                   ADC_ENABLE_TIMEOUT_MS) != HAL_OK) {
    // The errors are added to what the handle already holds, and the lock is left for the caller
    // to release.
    hadc->State = hadc->State | HAL_ADC_STATE_ERROR_INTERNAL;
    hadc->ErrorCode = hadc->ErrorCode | HAL_ADC_ERROR_INTERNAL;
    return HAL_ERROR;
  }
  return HAL_OK;
}

// Depends on __HAL_LINKDMA having stored an ADC handle in Parent, as the cast itself checks
// nothing.
ADC_HandleTypeDef *adc_of(DMA_HandleTypeDef *hdma) {
  return static_cast<ADC_HandleTypeDef *>(hdma->Parent);
}

void dma_conversion_complete(DMA_HandleTypeDef *hdma) {
  ADC_HandleTypeDef *hadc = adc_of(hdma);
  uint32_t state = hadc->State;
  // After an internal or DMA error the state is left as it is, so the error stays visible, but the
  // user callback still runs.
  if ((state & (HAL_ADC_STATE_ERROR_INTERNAL | HAL_ADC_STATE_ERROR_DMA)) ==
      0U) {
    state |= HAL_ADC_STATE_REG_EOC;
    // In continuous mode the converter carries on after the buffer is full, so the handle stays
    // busy.
    if (hadc->Init.ContinuousConvMode == DISABLE) {
      state = (state & ~HAL_ADC_STATE_REG_BUSY) | HAL_ADC_STATE_READY;
    }
  }
  hadc->State = state;
  HAL_ADC_ConvCpltCallback(hadc);
}

void dma_half_complete(DMA_HandleTypeDef *hdma) {
  HAL_ADC_ConvHalfCpltCallback(adc_of(hdma));
}

void dma_error(DMA_HandleTypeDef *hdma) {
  ADC_HandleTypeDef *hadc = adc_of(hdma);
  // Records the error and reports it, but does not stop the converter.
  hadc->State = hadc->State | HAL_ADC_STATE_ERROR_DMA;
  hadc->ErrorCode = hadc->ErrorCode | HAL_ADC_ERROR_DMA;
  HAL_ADC_ErrorCallback(hadc);
}

} // namespace

HAL_StatusTypeDef HAL_ADC_Init(ADC_HandleTypeDef *hadc) {
  if (hadc == nullptr || hadc->Instance == nullptr) {
    return HAL_ERROR;
  }
  // The hook runs just for a handle in the reset state, so a repeated init does not repeat the
  // board set-up. It comes before the first register access, so that a clock enabled there is
  // already on.
  if (hadc->State == HAL_ADC_STATE_RESET) {
    hadc->ErrorCode = HAL_ADC_ERROR_NONE;
    hadc->Lock = HAL_UNLOCKED;
    HAL_ADC_MspInit(hadc);
  }
  ADC_TypeDef *adc = hadc->Instance;
  const uint32_t cr = adc->CR;
  // Settings can only be written with the converter disabled.
  if ((cr & ADC_CR_ADEN) != 0U) {
    hadc->State = hadc->State | HAL_ADC_STATE_ERROR_CONFIG;
    return HAL_ERROR;
  }
  if ((cr & kRegulatorBits) != ADC_CR_ADVREGEN) {
    // Off (or intermediate) to intermediate, then on; it needs its start-up
    // time before the converter may be enabled.
    const uint32_t intermediate = cr & ~(kRegulatorBits | kCrCommandBits);
    adc->CR = intermediate;
    adc->CR = intermediate | ADC_CR_ADVREGEN;
    // The regulator output has to settle first; enabling the converter earlier would give
    // unreliable conversions.
    wait_us(ADC_STAB_DELAY_US);
  }
  hadc->State = HAL_ADC_STATE_BUSY_INTERNAL;

  // CCR is common to ADC1 and ADC2, so this clock mode applies to both.
  MODIFY_REG(ADC12_COMMON->CCR, ADC_CCR_CKMODE, hadc->Init.ClockPrescaler);

  uint32_t cfgr = hadc->Init.Resolution | hadc->Init.DataAlign;
  if (hadc->Init.ContinuousConvMode == ENABLE) {
    cfgr |= ADC_CFGR_CONT;
  }
  if (hadc->Init.LowPowerAutoWait == ENABLE) {
    cfgr |= ADC_CFGR_AUTDLY;
  }
  if (hadc->Init.DiscontinuousConvMode == ENABLE &&
      hadc->Init.NbrOfDiscConversion >= 1U) {
    // The field holds the group length minus one: groups of 3 are stored as 2. The check for at
    // least 1 keeps the subtraction from wrapping.
    cfgr |= ADC_CFGR_DISCEN |
            ((hadc->Init.NbrOfDiscConversion - 1U) << ADC_CFGR_DISCNUM_Pos);
  }
  // For a software start the trigger fields stay zero, which means no external edge.
  if (hadc->Init.ExternalTrigConv != ADC_SOFTWARE_START) {
    cfgr |= hadc->Init.ExternalTrigConv | hadc->Init.ExternalTrigConvEdge;
  }
  if (hadc->Init.DMAContinuousRequests == ENABLE) {
    cfgr |= ADC_CFGR_DMACFG;
  }
  if (hadc->Init.Overrun == ADC_OVR_DATA_OVERWRITTEN) {
    cfgr |= ADC_CFGR_OVRMOD;
  }
  // DMAEN is in the mask but not in cfgr, so init switches DMA requests off until
  // HAL_ADC_Start_DMA sets the bit.
  MODIFY_REG(adc->CFGR,
             ADC_CFGR_RES | ADC_CFGR_ALIGN | ADC_CFGR_CONT | ADC_CFGR_AUTDLY |
                 ADC_CFGR_DISCEN | ADC_CFGR_DISCNUM | ADC_CFGR_EXTSEL |
                 ADC_CFGR_EXTEN | ADC_CFGR_DMACFG | ADC_CFGR_OVRMOD |
                 ADC_CFGR_DMAEN,
             cfgr);
  // The settings read back as written, or the converter is not clocked.
  if ((adc->CFGR &
       (ADC_CFGR_RES | ADC_CFGR_ALIGN | ADC_CFGR_CONT | ADC_CFGR_AUTDLY |
        ADC_CFGR_DISCEN | ADC_CFGR_DISCNUM | ADC_CFGR_EXTSEL | ADC_CFGR_EXTEN |
        ADC_CFGR_DMACFG | ADC_CFGR_OVRMOD | ADC_CFGR_DMAEN)) != cfgr) {
    // The plain assignment also drops the busy state. The handle is no longer in reset, so another
    // init skips the MspInit hook.
    hadc->State = HAL_ADC_STATE_ERROR_INTERNAL;
    hadc->ErrorCode = hadc->ErrorCode | HAL_ADC_ERROR_INTERNAL;
    return HAL_ERROR;
  }

  // The sequence length is stored minus one: 4 conversions give 3. Without scan mode it stays 0,
  // which is a single conversion.
  uint32_t length = 0U;
  if (hadc->Init.ScanConvMode != ADC_SCAN_DISABLE &&
      hadc->Init.NbrOfConversion >= 1U) {
    length = hadc->Init.NbrOfConversion - 1U;
  }
  MODIFY_REG(adc->SQR1, ADC_SQR1_L3, length << ADC_SQR1_L3_Pos);

  hadc->ErrorCode = HAL_ADC_ERROR_NONE;
  hadc->State = HAL_ADC_STATE_READY;
  return HAL_OK;
}

__attribute__((weak)) void HAL_ADC_MspInit(ADC_HandleTypeDef *hadc) {
  UNUSED(hadc);
}

HAL_StatusTypeDef
HAL_ADCEx_MultiModeConfigChannel(ADC_HandleTypeDef *hadc,
                                 ADC_MultiModeTypeDef *multimode) {
  if (hadc->Lock == HAL_LOCKED) {
    return HAL_BUSY;
  }
  // Only ADC1 is in use: the pair's settings need it disabled.
  if ((hadc->Instance->CR & ADC_CR_ADEN) != 0U) {
    hadc->State = hadc->State | HAL_ADC_STATE_ERROR_CONFIG;
    return HAL_ERROR;
  }
  // The three inputs are ORed as they are, so they have to be given at their CCR positions. A bit
  // outside these fields would make the comparison below fail.
  const uint32_t fields = ADC_CCR_DUAL | ADC_CCR_MDMA | ADC_CCR_DELAY;
  const uint32_t wanted =
      multimode->Mode | multimode->DMAAccessMode | multimode->TwoSamplingDelay;
  MODIFY_REG(ADC12_COMMON->CCR, fields, wanted);
  if ((ADC12_COMMON->CCR & fields) != wanted) {
    hadc->State = hadc->State | HAL_ADC_STATE_ERROR_INTERNAL;
    hadc->ErrorCode = hadc->ErrorCode | HAL_ADC_ERROR_INTERNAL;
    return HAL_ERROR;
  }
  return HAL_OK;
}

HAL_StatusTypeDef HAL_ADC_ConfigChannel(ADC_HandleTypeDef *hadc,
                                        ADC_ChannelConfTypeDef *sConfig) {
  if (hadc->Lock == HAL_LOCKED) {
    return HAL_BUSY;
  }
  ADC_TypeDef *adc = hadc->Instance;
  // Just the first rank can be set here, and not while conversions run. A refused call leaves the
  // registers untouched.
  if (sConfig->Channel > 18U || sConfig->Rank != ADC_REGULAR_RANK_1 ||
      (adc->CR & ADC_CR_ADSTART) != 0U) {
    hadc->State = hadc->State | HAL_ADC_STATE_ERROR_CONFIG;
    return HAL_ERROR;
  }
  hadc->Lock = HAL_LOCKED;
  MODIFY_REG(adc->SQR1, ADC_SQR1_SQ1, sConfig->Channel << ADC_SQR1_SQ1_Pos);
  // Reading back shows whether the converter took the channel. The lock is released on this path
  // too, or later calls would keep returning HAL_BUSY.
  if ((adc->SQR1 & ADC_SQR1_SQ1) != (sConfig->Channel << ADC_SQR1_SQ1_Pos)) {
    hadc->State = hadc->State | HAL_ADC_STATE_ERROR_CONFIG;
    hadc->Lock = HAL_UNLOCKED;
    return HAL_ERROR;
  }
  // Channels 1 to 9 in SMPR1, 10 to 18 in SMPR2, three bits each.
  if (sConfig->Channel < 10U) {
    // Channel 3 has its field at bit 9. In the other branch channel 12 gives 3 * (12 - 10), or bit
    // 6 of SMPR2.
    const uint32_t shift = 3U * sConfig->Channel;
    MODIFY_REG(adc->SMPR1, 7U << shift, sConfig->SamplingTime << shift);
  } else {
    const uint32_t shift = 3U * (sConfig->Channel - 10U);
    MODIFY_REG(adc->SMPR2, 7U << shift, sConfig->SamplingTime << shift);
  }
  // The input mode can only be changed with the converter disabled.
  if ((adc->CR & ADC_CR_ADEN) == 0U) {
    // One bit per channel number: channel 5 is 0x20.
    const uint32_t bit = 1U << sConfig->Channel;
    if (sConfig->SingleDiff == ADC_SINGLE_ENDED) {
      CLEAR_BIT(adc->DIFSEL, bit);
    } else {
      SET_BIT(adc->DIFSEL, bit);
    }
  }
  hadc->Lock = HAL_UNLOCKED;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_ADC_Start_DMA(ADC_HandleTypeDef *hadc, uint32_t *pData,
                                    uint32_t Length) {
  ADC_TypeDef *adc = hadc->Instance;
  const uint32_t cr = adc->CR;
  // Checked before anything is changed, so a running conversion and its callbacks are not
  // disturbed by a second start.
  if ((cr & ADC_CR_ADSTART) != 0U || hadc->Lock == HAL_LOCKED) {
    return HAL_BUSY;
  }
  hadc->Lock = HAL_LOCKED;
  if (adc_enable(hadc, cr) != HAL_OK) {
    hadc->Lock = HAL_UNLOCKED;
    return HAL_ERROR;
  }
  // Drops the results of the previous run but keeps other bits, such as recorded errors.
  // ErrorCode, in contrast, starts from zero.
  hadc->State =
      (hadc->State & ~(HAL_ADC_STATE_READY | HAL_ADC_STATE_REG_EOC |
                       HAL_ADC_STATE_REG_OVR | HAL_ADC_STATE_REG_EOSMP)) |
      HAL_ADC_STATE_REG_BUSY;
  hadc->ErrorCode = HAL_ADC_ERROR_NONE;

  DMA_HandleTypeDef *hdma = hadc->DMA_Handle;
  // Set before the channel starts, since its interrupt may come as soon as data moves.
  hdma->XferCpltCallback = dma_conversion_complete;
  hdma->XferHalfCpltCallback = dma_half_complete;
  hdma->XferErrorCallback = dma_error;

  // These flags are cleared by writing 1. An old overrun flag would otherwise raise an interrupt
  // as soon as OVRIE is set on the next line.
  adc->ISR = ADC_ISR_EOC | ADC_ISR_EOS | ADC_ISR_OVR;
  SET_BIT(adc->IER, ADC_IER_OVRIE);
  // Requests have to be on before the first conversion ends, or its result would not be fetched.
  SET_BIT(adc->CFGR, ADC_CFGR_DMAEN);
  // A channel still busy with an earlier transfer is left as it is.
  (void)HAL_DMA_Start_IT(hdma, dev_bus_address(&adc->DR),
                         dev_bus_address(pData), Length);
  hadc->Lock = HAL_UNLOCKED;
  // Starting comes last, so the first result finds the channel armed. The buffer has to stay valid
  // for as long as the transfer runs, well past the return of this call.
  cr_command(adc, ADC_CR_ADSTART);
  return HAL_OK;
}

void HAL_ADC_IRQHandler(ADC_HandleTypeDef *hadc) {
  ADC_TypeDef *adc = hadc->Instance;
  // One snapshot serves both branches, so a flag that rises during the handler is dealt with on
  // the next entry.
  const uint32_t flags = adc->ISR;
  const uint32_t sources = adc->IER;

  // HAL_ADC_Start_DMA enables just the overrun interrupt, so this branch needs EOCIE or EOSIE to
  // be set elsewhere.
  if ((flags & sources & (ADC_ISR_EOC | ADC_ISR_EOS)) != 0U) {
    if ((hadc->State & HAL_ADC_STATE_ERROR_INTERNAL) == 0U) {
      hadc->State = hadc->State | HAL_ADC_STATE_REG_EOC;
    }
    // Hardware clears ADSTART when a software-started sequence ends. If it is still set, more
    // conversions are due and the handle stays busy.
    if (hadc->Init.ContinuousConvMode == DISABLE &&
        (adc->CR & ADC_CR_ADSTART) == 0U) {
      CLEAR_BIT(adc->IER, ADC_IER_EOCIE | ADC_IER_EOSIE);
      hadc->State =
          (hadc->State & ~HAL_ADC_STATE_REG_BUSY) | HAL_ADC_STATE_READY;
    }
    HAL_ADC_ConvCpltCallback(hadc);
    // Cleared after the callback, which can therefore still see the flags.
    adc->ISR = flags & (ADC_ISR_EOC | ADC_ISR_EOS);
  }
  if ((flags & ADC_ISR_OVR) != 0U && (sources & ADC_IER_OVRIE) != 0U) {
    hadc->State = hadc->State | HAL_ADC_STATE_REG_OVR;
    hadc->ErrorCode = hadc->ErrorCode | HAL_ADC_ERROR_OVR;
    HAL_ADC_ErrorCallback(hadc);
    // Without this clear the interrupt would be raised again on return from the handler.
    adc->ISR = ADC_ISR_OVR;
  }
}

uint32_t HAL_ADC_GetState(ADC_HandleTypeDef *hadc) {
  return hadc->State;
}

uint32_t HAL_ADC_GetError(ADC_HandleTypeDef *hadc) {
  return hadc->ErrorCode;
}

// Reached from both the DMA completion and the converter's own interrupt, so an override runs in
// handler context.
__attribute__((weak)) void HAL_ADC_ConvCpltCallback(ADC_HandleTypeDef *hadc) {
  UNUSED(hadc);
}

// With a circular transfer, the first half of the buffer can be processed here while the second
// half fills.
__attribute__((weak)) void
HAL_ADC_ConvHalfCpltCallback(ADC_HandleTypeDef *hadc) {
  UNUSED(hadc);
}

__attribute__((weak)) void HAL_ADC_ErrorCallback(ADC_HandleTypeDef *hadc) {
  UNUSED(hadc);
}
