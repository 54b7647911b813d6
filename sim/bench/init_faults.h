// Faults that make one platform call of the start-up fail, each through the
// misbehaviour of one model: one per call that returns a status, in the
// order the start-up makes them. Tests and the --fault option share them.
#pragma once

#include <span>
#include <string>

namespace sim {

class Bench;

struct InitFault {
  const char *name; // the --fault name
  const char *call; // the platform call it makes fail
  const char *what; // what the hardware does wrong
  // Peripheral clocks the start-up has enabled when the call fails, counted
  // in the order DMA1, ADC12, I2C1, SPI1, TIM2, TIM17, USART2.
  int clocks_on;
  void (*inject)(Bench &);
};

std::span<const InitFault> init_faults();
// nullptr when no fault has that name.
const InitFault *find_init_fault(const std::string &name);
// "name1, name2, ..." for help and error texts.
std::string init_fault_names();

} // namespace sim
