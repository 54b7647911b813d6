#include "exception_names.h"

#include <array>

namespace sim {
namespace {

struct Named {
  int number; // exception number: 16 + IRQn for device interrupts
  const char *name;
};

constexpr Named kNames[] = {
    {1, "Reset"},
    {2, "NMI"},
    {3, "HardFault"},
    {4, "MemManage"},
    {5, "BusFault"},
    {6, "UsageFault"},
    {11, "SVCall"},
    {12, "DebugMonitor"},
    {14, "PendSV"},
    {15, "SysTick"},
    {16 + 0, "WWDG"},
    {16 + 1, "PVD"},
    {16 + 2, "TAMP_STAMP"},
    {16 + 3, "RTC_WKUP"},
    {16 + 4, "FLASH"},
    {16 + 5, "RCC"},
    {16 + 6, "EXTI0"},
    {16 + 7, "EXTI1"},
    {16 + 8, "EXTI2_TSC"},
    {16 + 9, "EXTI3"},
    {16 + 10, "EXTI4"},
    {16 + 11, "DMA1_Channel1"},
    {16 + 12, "DMA1_Channel2"},
    {16 + 13, "DMA1_Channel3"},
    {16 + 14, "DMA1_Channel4"},
    {16 + 15, "DMA1_Channel5"},
    {16 + 16, "DMA1_Channel6"},
    {16 + 17, "DMA1_Channel7"},
    {16 + 18, "ADC1_2"},
    {16 + 19, "USB_HP_CAN_TX"},
    {16 + 20, "USB_LP_CAN_RX0"},
    {16 + 21, "CAN_RX1"},
    {16 + 22, "CAN_SCE"},
    {16 + 23, "EXTI9_5"},
    {16 + 24, "TIM1_BRK_TIM15"},
    {16 + 25, "TIM1_UP_TIM16"},
    {16 + 26, "TIM1_TRG_COM_TIM17"},
    {16 + 27, "TIM1_CC"},
    {16 + 28, "TIM2"},
    {16 + 29, "TIM3_IRQ"},
    {16 + 31, "I2C1_EV_EXTI23"},
    {16 + 32, "I2C1_ER"},
    {16 + 35, "SPI1"},
    {16 + 37, "USART1_EXTI25"},
    {16 + 38, "USART2_EXTI26"},
    {16 + 39, "USART3_EXTI28"},
    {16 + 40, "EXTI15_10"},
    {16 + 41, "RTCAlarm"},
    {16 + 54, "TIM6_DAC1"},
    {16 + 55, "TIM7_DAC2"},
    {16 + 64, "COMP2"},
    {16 + 65, "COMP4_6"},
    {16 + 67, "HRTIM1_MASTER"},
    {16 + 68, "HRTIM1_TIMA"},
    {16 + 69, "HRTIM1_TIMB"},
    {16 + 70, "HRTIM1_TIMC"},
    {16 + 71, "HRTIM1_TIMD"},
    {16 + 72, "HRTIM1_TIME"},
    {16 + 73, "HRTIM1_FLT"},
    {16 + 81, "FPU"},
};

} // namespace

std::string exception_name(int exception) {
  for (const Named &n : kNames) {
    if (n.number == exception) {
      return n.name;
    }
  }
  return exception >= 16 ? "IRQ" + std::to_string(exception - 16)
                         : "Exception" + std::to_string(exception);
}

} // namespace sim
