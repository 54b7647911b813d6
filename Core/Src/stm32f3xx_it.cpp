#include "stm32f3xx_it.h"

#include "main.h"

// Samples in the harmonic sums of the current frequency.
volatile uint32_t count_it;
// Current frequency, 0 to 15 (15: all measured, for at most one tick).
int cf;
// Excitation phase of f[cf] at the current tick.
volatile float coswt;
volatile float sinwt;
// Synchronous-detection sums and the means of the frequency just closed.
volatile float Icos;
volatile float Isin;
volatile float Acos;
volatile float Asin;

const uint8_t Led[9] = {0x00, 0x01, 0x03, 0x07, 0x0F, 0x1F, 0x3F, 0x7F, 0xFF};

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

void SysTick_Handler(void) {
  HAL_IncTick();
}

void EXTI0_IRQHandler(void) {
  HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_0);
}

void EXTI1_IRQHandler(void) {
  HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_1);
}

void EXTI2_TSC_IRQHandler(void) {
  HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_2);
}

// The sampling tick, the sample handler and the converter's own interrupt
// are completed with the timers and the speed input.
void DMA1_Channel1_IRQHandler(void) {}

void ADC1_2_IRQHandler(void) {}

void TIM2_IRQHandler(void) {}
