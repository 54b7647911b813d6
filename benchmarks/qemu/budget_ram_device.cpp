/*
 * Plays the part of the hardware by writing status bits into registers that are plain memory, so
 * firmware that polls them moves on. After a clear, settle is repeated while the set-up waits.
 * Each tick then goes through tick_pending, the tick handler, conversion_started and, if that is
 * true, conversion_done before the sample handler. The registers are the only state these routines
 * share, apart from the sample array.
 */
#include "budget_ram_device.h"

#include <string.h>

#include "main.h"
#include "stm32f3xx.h"

namespace {

constexpr uint32_t kWindowBytes = 3U * 0x40000U;

void links_idle() {
  SPI1->SR = SPI_SR_TXE;
  USART2->ISR =
      USART_ISR_TXE | USART_ISR_TC | USART_ISR_TEACK | USART_ISR_REACK;
  I2C1->ISR = I2C_ISR_TXE | I2C_ISR_TXIS | I2C_ISR_TC | I2C_ISR_STOPF;
}

void converter_ready() {
  // Hardware drops these request bits itself; in memory they would stay set and a wait for them to
  // clear would never end.
  ADC1->CR &= ~(ADC_CR_ADCAL | ADC_CR_ADSTART | ADC_CR_ADSTP | ADC_CR_ADDIS);
  ADC1->ISR = ADC_ISR_ADRDY;
}

} // namespace

void ram_device_clear() {
  memset(reinterpret_cast<void *>(VELTRANO_RAM_REGISTERS), 0, kWindowBytes);
}

void ram_device_settle() {
  const uint32_t cr = RCC->CR;
  uint32_t ready = 0U;
  if ((cr & RCC_CR_HSION) != 0U) {
    ready |= RCC_CR_HSIRDY;
  }
  if ((cr & RCC_CR_HSEON) != 0U) {
    ready |= RCC_CR_HSERDY;
  }
  if ((cr & RCC_CR_PLLON) != 0U) {
    ready |= RCC_CR_PLLRDY;
  }
  // Ready flags are rebuilt from the enable bits, so switching a clock off also takes its ready
  // flag down.
  RCC->CR = (cr & ~(RCC_CR_HSIRDY | RCC_CR_HSERDY | RCC_CR_PLLRDY)) | ready;
  const uint32_t cfgr = RCC->CFGR;
  // The switch status copies the requested source two bits higher: a request of 2 reads back as 8
  // in the register.
  RCC->CFGR = (cfgr & ~RCC_CFGR_SWS_Msk) |
              ((cfgr & RCC_CFGR_SW_Msk) << RCC_CFGR_SWS_Pos);
  // A disable in progress ends with the converter off.
  if ((ADC1->CR & ADC_CR_ADDIS) != 0U) {
    // This must come before converter_ready, which clears the ADDIS bit tested here.
    ADC1->CR &= ~ADC_CR_ADEN;
  }
  converter_ready();
  ADC1->ISR = ADC_ISR_ADRDY | ADC_ISR_EOSMP | ADC_ISR_EOC | ADC_ISR_EOS;
  DMA1->ISR = 0U;
  links_idle();
}

void ram_device_tick_pending() {
  TIM2->SR = TIM_SR_UIF;
  TIM2->DIER |= TIM_DIER_UIE;
  DMA1->ISR = 0U;
  converter_ready();
  links_idle();
}

bool ram_device_conversion_started() {
  return (ADC1->CR & ADC_CR_ADSTART) != 0U;
}

void ram_device_conversion_done(uint16_t sample) {
  ADC1->DR = sample;
  ADC1->CR &= ~ADC_CR_ADSTART;
  ADC1->ISR = ADC_ISR_ADRDY | ADC_ISR_EOSMP | ADC_ISR_EOC | ADC_ISR_EOS;
  // The channel stores where it points, if that is a sample slot.
  const uint32_t target = DMA1_Channel1->CMAR;
  const uint32_t first = dev_bus_address(&Vitesse[0]);
  const uint32_t last = dev_bus_address(&Vitesse[199]);
  // Only an even address inside the array is accepted; first + 6 stores into element 3.
  if (target >= first && target <= last && (target & 1U) == 0U) {
    Vitesse[(target - first) / 2U] = sample;
  }
  DMA1_Channel1->CNDTR = 0U;
  DMA1->ISR = DMA_ISR_GIF1 | DMA_ISR_TCIF1 | DMA_ISR_HTIF1;
}
