// Start-up for the STM32F334x8: the vector table of 16 core and 82 device
// entries, the reset handler and the default handler. Every handler name is
// weak and falls back to Default_Handler, which spins for ever.
#include <stdint.h>
#include <string.h>

#include "stm32f3xx.h"
#include "system_stm32f3xx.h"

int main(void);

extern "C" {

void Default_Handler(void);
void Reset_Handler(void);

#define WEAK_HANDLER(name)                                                     \
  void name(void) __attribute__((weak, alias("Default_Handler")))

WEAK_HANDLER(NMI_Handler);
WEAK_HANDLER(HardFault_Handler);
WEAK_HANDLER(MemManage_Handler);
WEAK_HANDLER(BusFault_Handler);
WEAK_HANDLER(UsageFault_Handler);
WEAK_HANDLER(SVC_Handler);
WEAK_HANDLER(DebugMon_Handler);
WEAK_HANDLER(PendSV_Handler);
WEAK_HANDLER(SysTick_Handler);
WEAK_HANDLER(WWDG_IRQHandler);
WEAK_HANDLER(PVD_IRQHandler);
WEAK_HANDLER(TAMP_STAMP_IRQHandler);
WEAK_HANDLER(RTC_WKUP_IRQHandler);
WEAK_HANDLER(FLASH_IRQHandler);
WEAK_HANDLER(RCC_IRQHandler);
WEAK_HANDLER(EXTI0_IRQHandler);
WEAK_HANDLER(EXTI1_IRQHandler);
WEAK_HANDLER(EXTI2_TSC_IRQHandler);
WEAK_HANDLER(EXTI3_IRQHandler);
WEAK_HANDLER(EXTI4_IRQHandler);
WEAK_HANDLER(DMA1_Channel1_IRQHandler);
WEAK_HANDLER(DMA1_Channel2_IRQHandler);
WEAK_HANDLER(DMA1_Channel3_IRQHandler);
WEAK_HANDLER(DMA1_Channel4_IRQHandler);
WEAK_HANDLER(DMA1_Channel5_IRQHandler);
WEAK_HANDLER(DMA1_Channel6_IRQHandler);
WEAK_HANDLER(DMA1_Channel7_IRQHandler);
WEAK_HANDLER(ADC1_2_IRQHandler);
WEAK_HANDLER(USB_HP_CAN_TX_IRQHandler);
WEAK_HANDLER(USB_LP_CAN_RX0_IRQHandler);
WEAK_HANDLER(CAN_RX1_IRQHandler);
WEAK_HANDLER(CAN_SCE_IRQHandler);
WEAK_HANDLER(EXTI9_5_IRQHandler);
WEAK_HANDLER(TIM1_BRK_TIM15_IRQHandler);
WEAK_HANDLER(TIM1_UP_TIM16_IRQHandler);
WEAK_HANDLER(TIM1_TRG_COM_TIM17_IRQHandler);
WEAK_HANDLER(TIM1_CC_IRQHandler);
WEAK_HANDLER(TIM2_IRQHandler);
WEAK_HANDLER(TIM3_IRQ_IRQHandler);
WEAK_HANDLER(I2C1_EV_EXTI23_IRQHandler);
WEAK_HANDLER(I2C1_ER_IRQHandler);
WEAK_HANDLER(SPI1_IRQHandler);
WEAK_HANDLER(USART1_EXTI25_IRQHandler);
WEAK_HANDLER(USART2_EXTI26_IRQHandler);
WEAK_HANDLER(USART3_EXTI28_IRQHandler);
WEAK_HANDLER(EXTI15_10_IRQHandler);
WEAK_HANDLER(RTCAlarm_IRQHandler);
WEAK_HANDLER(TIM6_DAC1_IRQHandler);
WEAK_HANDLER(TIM7_DAC2_IRQHandler);
WEAK_HANDLER(COMP2_IRQHandler);
WEAK_HANDLER(COMP4_6_IRQHandler);
WEAK_HANDLER(HRTIM1_MASTER_IRQHandler);
WEAK_HANDLER(HRTIM1_TIMA_IRQHandler);
WEAK_HANDLER(HRTIM1_TIMB_IRQHandler);
WEAK_HANDLER(HRTIM1_TIMC_IRQHandler);
WEAK_HANDLER(HRTIM1_TIMD_IRQHandler);
WEAK_HANDLER(HRTIM1_TIME_IRQHandler);
WEAK_HANDLER(HRTIM1_FLT_IRQHandler);
WEAK_HANDLER(FPU_IRQHandler);

// Spins with interrupts as they are; only a reset leaves it.
void Default_Handler(void) {
  while (1) {
    __NOP();
  }
}

typedef void (*Vector)(void);

#if defined(VELTRANO_HOST)
// The simulated core takes its handlers from this table; power-up is the
// simulator's job, so there is no stack pointer and no reset entry.
#define STACK_TOP nullptr
#define RESET_ENTRY nullptr
#define VECTOR_SECTION
#else
extern uint32_t _estack;
#define STACK_TOP reinterpret_cast<Vector>(&_estack)
#define RESET_ENTRY Reset_Handler
#define VECTOR_SECTION __attribute__((section(".isr_vector"), used))
#endif

extern const Vector g_pfnVectors[16 + DEVICE_IRQ_COUNT];
VECTOR_SECTION const Vector g_pfnVectors[16 + DEVICE_IRQ_COUNT] = {
    STACK_TOP,
    RESET_ENTRY,
    NMI_Handler,
    HardFault_Handler,
    MemManage_Handler,
    BusFault_Handler,
    UsageFault_Handler,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    SVC_Handler,
    DebugMon_Handler,
    nullptr,
    PendSV_Handler,
    SysTick_Handler,
    WWDG_IRQHandler,
    PVD_IRQHandler,
    TAMP_STAMP_IRQHandler,
    RTC_WKUP_IRQHandler,
    FLASH_IRQHandler,
    RCC_IRQHandler,
    EXTI0_IRQHandler,
    EXTI1_IRQHandler,
    EXTI2_TSC_IRQHandler,
    EXTI3_IRQHandler,
    EXTI4_IRQHandler,
    DMA1_Channel1_IRQHandler,
    DMA1_Channel2_IRQHandler,
    DMA1_Channel3_IRQHandler,
    DMA1_Channel4_IRQHandler,
    DMA1_Channel5_IRQHandler,
    DMA1_Channel6_IRQHandler,
    DMA1_Channel7_IRQHandler,
    ADC1_2_IRQHandler,
    USB_HP_CAN_TX_IRQHandler,
    USB_LP_CAN_RX0_IRQHandler,
    CAN_RX1_IRQHandler,
    CAN_SCE_IRQHandler,
    EXTI9_5_IRQHandler,
    TIM1_BRK_TIM15_IRQHandler,
    TIM1_UP_TIM16_IRQHandler,
    TIM1_TRG_COM_TIM17_IRQHandler,
    TIM1_CC_IRQHandler,
    TIM2_IRQHandler,
    TIM3_IRQ_IRQHandler,
    nullptr, // reserved
    I2C1_EV_EXTI23_IRQHandler,
    I2C1_ER_IRQHandler,
    nullptr, // reserved
    nullptr, // reserved
    SPI1_IRQHandler,
    nullptr, // reserved
    USART1_EXTI25_IRQHandler,
    USART2_EXTI26_IRQHandler,
    USART3_EXTI28_IRQHandler,
    EXTI15_10_IRQHandler,
    RTCAlarm_IRQHandler,
    nullptr, // reserved
    nullptr, // reserved
    nullptr, // reserved
    nullptr, // reserved
    nullptr, // reserved
    nullptr, // reserved
    nullptr, // reserved
    nullptr, // reserved
    nullptr, // reserved
    nullptr, // reserved
    nullptr, // reserved
    nullptr, // reserved
    TIM6_DAC1_IRQHandler,
    TIM7_DAC2_IRQHandler,
    nullptr, // reserved
    nullptr, // reserved
    nullptr, // reserved
    nullptr, // reserved
    nullptr, // reserved
    nullptr, // reserved
    nullptr, // reserved
    nullptr, // reserved
    COMP2_IRQHandler,
    COMP4_6_IRQHandler,
    nullptr, // reserved
    HRTIM1_MASTER_IRQHandler,
    HRTIM1_TIMA_IRQHandler,
    HRTIM1_TIMB_IRQHandler,
    HRTIM1_TIMC_IRQHandler,
    HRTIM1_TIMD_IRQHandler,
    HRTIM1_TIME_IRQHandler,
    HRTIM1_FLT_IRQHandler,
    nullptr, // reserved
    nullptr, // reserved
    nullptr, // reserved
    nullptr, // reserved
    nullptr, // reserved
    nullptr, // reserved
    nullptr, // reserved
    FPU_IRQHandler,
};

#if !defined(VELTRANO_HOST)
extern uint32_t _sidata, _sdata, _edata, _sbss, _ebss;

// FPU access first, then the C run-time's static storage, then main.
void Reset_Handler(void) {
  SystemInit();
  uint32_t *src = &_sidata;
  for (uint32_t *dst = &_sdata; dst < &_edata;) {
    *dst++ = *src++;
  }
  for (uint32_t *dst = &_sbss; dst < &_ebss;) {
    *dst++ = 0U;
  }
  (void)main();
  while (1) {
  }
}
#endif

} // extern "C"
