// The STM32F334x8 as the firmware sees it: the core's system control space
// and every peripheral model the firmware touches. The block table in
// chip.cpp places them on the bus (docs/simulator.md).
#pragma once

#include <span>

#include "chip/block_table.h"
#include "core/debug_unit.h"
#include "core/machine.h"
#include "core/system_control.h"
#include "models/adc.h"
#include "models/dma.h"
#include "models/exti.h"
#include "models/flash_interface.h"
#include "models/gpio.h"
#include "models/i2c.h"
#include "models/plain_registers.h"
#include "models/rcc.h"
#include "models/spi.h"
#include "models/syscfg.h"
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

  // Every block on the bus, one row each.
  static std::span<const BlockRow> blocks();

  Machine machine;
  SystemControl scs;
  // DWT, FPB, ROM table and the debug registers of the SCS.
  DebugUnit debug;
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
  // LED bargraph: SPI1 on PB3 (SCK), PB4 (MISO), PB5 (MOSI).
  Spi spi1;

  GpioPort &port(char letter);
};

} // namespace sim
