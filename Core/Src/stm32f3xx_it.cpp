#include "stm32f3xx_it.h"

#include "main.h"

// Faults have no report and no recovery: the core stays here until reset.
void NMI_Handler(void) {
  while (1) {
    __NOP();
  }
}

void HardFault_Handler(void) {
  while (1) {
    __NOP();
  }
}

void MemManage_Handler(void) {
  while (1) {
    __NOP();
  }
}

void BusFault_Handler(void) {
  while (1) {
    __NOP();
  }
}

void UsageFault_Handler(void) {
  while (1) {
    __NOP();
  }
}

void SVC_Handler(void) {}

void DebugMon_Handler(void) {}

void PendSV_Handler(void) {}

void SysTick_Handler(void) { HAL_IncTick(); }

void EXTI0_IRQHandler(void) { HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_0); }

void EXTI1_IRQHandler(void) { HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_1); }

void EXTI2_TSC_IRQHandler(void) { HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_2); }
