// The STM32F334x8 as the firmware sees it: the core and every peripheral
// model the firmware touches, attached at their bus addresses.
#pragma once

#include "core/machine.h"
#include "models/gpio.h"
#include "models/i2c.h"
#include "models/rcc.h"
#include "core/system_control.h"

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
  I2cMaster i2c1;

  GpioPort &port(char letter);
};

} // namespace sim
