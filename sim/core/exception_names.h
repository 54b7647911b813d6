// Names of the Cortex-M4 exceptions and of the device's interrupts, as the
// vector table and the IRQn enumeration name them (without the suffix).
#pragma once

#include <string>

namespace sim {

// "SysTick", "HardFault", "TIM2", "DMA1_Channel1", ...; a number with no
// vector of its own is "IRQ<n>" (device) or "Exception<n>" (core).
std::string exception_name(int exception);

} // namespace sim
