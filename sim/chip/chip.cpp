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
      gpiod(machine, 'D', GPIOD_BASE, 0, 0, 0) {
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
  for (GpioPort *p : {&gpioa, &gpiob, &gpioc, &gpiod}) {
    p->connect_exti(&exti);
  }

  // LED bargraph.
  machine.attach(SPI1_BASE, 0x400, spi1, apb2(RCC_APB2ENR_SPI1EN));
}

void Chip::power_up() { machine.power_up(); }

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
