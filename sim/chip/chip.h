// The STM32F334x8 as the firmware sees it: the core and every peripheral
// model the firmware touches, attached at their bus addresses.
#pragma once

#include "core/machine.h"
#include "core/system_control.h"
#include "models/adc.h"
#include "models/dma.h"
#include "models/gpio.h"
#include "models/i2c.h"
#include "models/rcc.h"
#include "models/spi.h"
#include "models/timer.h"
#include "models/usart.h"

namespace sim {

class Chip {
public:
  Chip();
  Chip(const Chip &) = delete;
  Chip &operator=(const Chip &) = delete;

  // Power-on reset of the chip and of the firmware's static storage.
  void power_up();

  Machine machine;
  SystemControl scs;
  Rcc rcc;
  FlashInterface flash;
  PlainRegisters pwr;
  Syscfg syscfg;
  Exti exti;
  GpioPort gpioa, gpiob, gpioc, gpiod;
  // Serial link.
  Usart usart2;
  // Sampling tick, motor PWM and the speed input.
  GpTimer tim2, tim17;
  Dma dma1;
  Adc adc1;
  // Text display bus.
  I2cMaster i2c1;

  GpioPort &port(char letter);

  // LED bargraph: SPI1 on PB3 (SCK), PB4 (MISO), PB5 (MOSI).
  Spi spi1{machine, "SPI1", 0x40013000U, {&gpiob, 3, 4, 5}, [this] {
             return rcc.pclk2_hz();
           }};
};

} // namespace sim
