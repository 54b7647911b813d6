#include "stm32f3xx_it.h"

#include "adc.h"
#include "main.h"
#include "tim.h"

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

// ---------------------------------------------------------------- buttons

// Step test: the first press arms (motor at r0), the second starts the tick.
void EXTI0_IRQHandler(void) {
  if (Init_terminee != 0U) {
    if (etat == 1) {
      etat = 2;
      HAL_TIM_Base_Start_IT(&htim2);
    } else {
      etat = 1;
      htim17.Instance->CCR1 = r0;
      HAL_TIM_PWM_Start(&htim17, TIM_CHANNEL_1);
      SensMoteur(1);
      compteur_Acq = 0;
    }
  }
  HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_0);
}

// Harmonic test: the first press arms (motor at 60 %), the second starts.
void EXTI1_IRQHandler(void) {
  if (Init_terminee != 0U) {
    if (etat == 4) {
      etat = 5;
      HAL_TIM_Base_Start_IT(&htim2);
    } else {
      etat = 4;
      htim17.Instance->CCR1 = 60;
      HAL_TIM_PWM_Start(&htim17, TIM_CHANNEL_1);
      compteur_Acq = 0;
      cf = 0;
      SensMoteur(1);
    }
  }
  HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_1);
}

// Regulation: each press toggles between running (7) and stopped (8).
void EXTI2_TSC_IRQHandler(void) {
  if (Init_terminee != 0U) {
    if (etat == 7) {
      etat = 8;
      SensMoteur(0);
      HAL_TIM_PWM_Stop(&htim17, TIM_CHANNEL_1);
      HAL_TIM_Base_Stop_IT(&htim2);
      mcp23s08_write(0);
    } else {
      etat = 7;
      count_it = 0;
      SensMoteur(1);
      htim17.Instance->CCR1 = 0;
      HAL_TIM_PWM_Start(&htim17, TIM_CHANNEL_1);
      HAL_TIM_Base_Start_IT(&htim2);
    }
  }
  HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_2);
}

// ------------------------------------------------------------ sampling

// The 1 ms tick: applies the running test's duty and starts its conversion.
// Each conversion is one 16-bit item into the element named, and raises
// exactly one DMA interrupt, served right after this handler returns.
void TIM2_IRQHandler(void) {
  if (etat == 2) {
    if (compteur_Acq == 200) {
      HAL_TIM_PWM_Stop(&htim17, TIM_CHANNEL_1);
      SensMoteur(0);
      HAL_TIM_Base_Stop_IT(&htim2);
      compteur_Acq = 0;
      etat = 3;
    } else {
      const int k = compteur_Acq;
      if (k == 1) {
        htim17.Instance->CCR1 = 100;
      }
      HAL_ADC_Start_DMA(&hadc1, (uint32_t *)&Vitesse[k], 1);
    }
    compteur_Acq = compteur_Acq + 1;
  } else if (etat == 5) {
    // Harmonic test: excitation, then its conversion into Vitesse[0].
  } else if (etat == 7) {
    // Regulation: the regulator runs on this sample in the DMA handler.
    HAL_ADC_Start_DMA(&hadc1, (uint32_t *)&Vitesse[0], 1);
  }
  HAL_TIM_IRQHandler(&htim2);
}

// The sample of the tick just served is in place. PC6 is low while it is
// processed.
void DMA1_Channel1_IRQHandler(void) {
  HAL_GPIO_WritePin(GPIOC, GPIO_PIN_6, GPIO_PIN_RESET);
  if (etat == 5) {
    // Harmonic test: accumulation of Vitesse[0] into the sums.
  } else if (etat == 7) {
    // Regulation: the regulator step on Vitesse[0] and its trace line.
  }
  HAL_GPIO_WritePin(GPIOC, GPIO_PIN_6, GPIO_PIN_SET);
  HAL_DMA_IRQHandler(&hdma_adc1);
}

// Only the overrun interrupt is enabled; it is recorded in the handle.
void ADC1_2_IRQHandler(void) {
  HAL_ADC_IRQHandler(&hadc1);
}
