#include "chip.h"

#include "stm32f334x8_regs.h"

extern "C" {
typedef void (*FirmwareVector)(void);
extern const FirmwareVector g_pfnVectors[];
}

namespace sim {

Chip::Chip()
    : scs(machine), rcc(machine), pwr("PWR", 0x08), exti(machine, syscfg),
      gpioa(machine, 'A', GPIOA_BASE, 0xA8000000U, 0x0C000000U, 0x64000000U),
      gpiob(machine, 'B', GPIOB_BASE, 0x00000280U, 0x000000C0U, 0x00000100U),
      gpioc(machine, 'C', GPIOC_BASE, 0, 0, 0),
      gpiod(machine, 'D', GPIOD_BASE, 0, 0, 0),
      usart2(machine, gpioa, 2, 3,
             [this]() -> std::uint64_t {
               // RCC_CFGR3 USART2SW: PCLK1, SYSCLK, LSE (not fitted), HSI.
               switch ((rcc.cfgr3() & RCC_CFGR3_USART2SW_Msk) >>
                       RCC_CFGR3_USART2SW_Pos) {
               case 1:
                 return rcc.sysclk_hz();
               case 2:
                 return 0;
               case 3:
                 return 8000000U;
               default:
                 return rcc.pclk1_hz();
               }
             }),
      tim2(machine, rcc,
           {"TIM2", TIM2_BASE, 1, TIM2_IRQn, true, false, nullptr, 0, 0}),
      tim17(machine, rcc,
            {"TIM17", TIM17_BASE, 2, -1, false, true, &gpiob, 9, 1}),
      dma1(machine), adc1(machine, rcc, dma1),
      i2c1(machine, gpiob, [this] { return rcc.i2c1_hz(); }) {
  machine.set_core_clock_source([this] { return rcc.hclk_hz(); });
  machine.exceptions().set_vector_table(g_pfnVectors);

  auto ahb = [this](std::uint32_t bit) {
    return [this, bit] { return rcc.ahb_enabled(bit); };
  };
  auto apb1 = [this](std::uint32_t bit) {
    return [this, bit] { return rcc.apb1_enabled(bit); };
  };
  auto apb2 = [this](std::uint32_t bit) {
    return [this, bit] { return rcc.apb2_enabled(bit); };
  };

  machine.attach(0xE000E000U, 0x1000, scs);
  machine.attach(RCC_BASE, 0x400, rcc);
  machine.attach(FLASH_R_BASE, 0x400, flash, ahb(RCC_AHBENR_FLITFEN));
  machine.attach(PWR_BASE, 0x400, pwr, apb1(RCC_APB1ENR_PWREN));
  machine.attach(SYSCFG_BASE, 0x400, syscfg, apb2(RCC_APB2ENR_SYSCFGEN));
  // EXTI is always clocked.
  machine.attach(EXTI_BASE, 0x400, exti);
  machine.attach(GPIOA_BASE, 0x400, gpioa, ahb(RCC_AHBENR_IOPAEN));
  machine.attach(GPIOB_BASE, 0x400, gpiob, ahb(RCC_AHBENR_IOPBEN));
  machine.attach(GPIOC_BASE, 0x400, gpioc, ahb(RCC_AHBENR_IOPCEN));
  machine.attach(GPIOD_BASE, 0x400, gpiod, ahb(RCC_AHBENR_IOPDEN));
  // Serial link.
  machine.attach(USART2_BASE, 0x400, usart2, apb1(RCC_APB1ENR_USART2EN));
  machine.attach(I2C1_BASE, 0x400, i2c1, apb1(RCC_APB1ENR_I2C1EN));
  for (GpioPort *p : {&gpioa, &gpiob, &gpioc, &gpiod}) {
    p->connect_exti(&exti);
  }

  // Sampling tick, motor PWM and the speed input.
  machine.attach(TIM2_BASE, 0x400, tim2, apb1(RCC_APB1ENR_TIM2EN));
  machine.attach(TIM17_BASE, 0x400, tim17, apb2(RCC_APB2ENR_TIM17EN));
  machine.attach(DMA1_BASE, 0x400, dma1, ahb(RCC_AHBENR_DMAEN));
  machine.attach(ADC1_BASE, 0x400, adc1, ahb(RCC_AHBENR_ADC12EN));
  // LED bargraph.
  machine.attach(SPI1_BASE, 0x400, spi1, apb2(RCC_APB2ENR_SPI1EN));
}

void Chip::power_up() {
  machine.power_up();
}

GpioPort &Chip::port(char letter) {
  switch (letter) {
  case 'A':
    return gpioa;
  case 'B':
    return gpiob;
  case 'C':
    return gpioc;
  default:
    return gpiod;
  }
}

} // namespace sim
