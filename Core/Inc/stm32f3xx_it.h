// Interrupt handlers, installed under the device's vector names.
#pragma once

#include <stdint.h>

extern "C" {
void NMI_Handler(void);
void HardFault_Handler(void);
void MemManage_Handler(void);
void BusFault_Handler(void);
void UsageFault_Handler(void);
void SVC_Handler(void);
void DebugMon_Handler(void);
void PendSV_Handler(void);
void SysTick_Handler(void);
void EXTI0_IRQHandler(void);
void EXTI1_IRQHandler(void);
void EXTI2_TSC_IRQHandler(void);
void DMA1_Channel1_IRQHandler(void);
void ADC1_2_IRQHandler(void);
void TIM2_IRQHandler(void);
}

// Shared with the foreground; the foreground's own are in main.h.
extern volatile uint32_t count_it;
extern int cf;
extern volatile float coswt;
extern volatile float sinwt;
extern volatile float Icos;
extern volatile float Isin;
extern volatile float Acos;
extern volatile float Asin;

// Bargraph pattern of each level 0 to 8.
extern const uint8_t Led[9];
