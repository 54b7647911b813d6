#include "stm32f3xx_it.h"

#include <math.h>
#include <string.h>

#include "adc.h"
#include "main.h"
#include "tim.h"
#include "usart.h"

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

// The report's own copy of the samples: the loop may send it after a
// regulation or a new test has started converting into Vitesse. Out of the
// tick's own code, which starts every conversion and stays as short.
__attribute__((noinline)) static void Garde_Rapport_Indiciel(void) {
  for (int i = 0; i < 200; i = i + 1) {
    Vitesse_Rapport[i] = Vitesse[i];
  }
}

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
      Garde_Rapport_Indiciel();
      Rapport_du = 3;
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
    if (cf >= Nb_freq) {
      HAL_TIM_PWM_Stop(&htim17, TIM_CHANNEL_1);
      HAL_TIM_Base_Stop_IT(&htim2);
      SensMoteur(0);
      mcp23s08_write(0);
      Rapport_du = 6;
      etat = 6;
    } else {
      // A run opens with empty sums, whatever ran or was cut short before.
      if (cf == 0 && compteur_Acq == 0) {
        count_it = 0;
        Icos = 0.0f;
        Isin = 0.0f;
      }
      const float F = f[cf];
      const float theta = ((F * 6.283054f) * (float)compteur_Acq) / 1000.0f;
      coswt = cosf(theta);
      sinwt = sinf(theta);
      const int duty = (int)(60.0 + (double)roundf(coswt * (float)AmpCos));
      htim17.Instance->CCR1 = (uint32_t)duty;
      compteur_Acq = compteur_Acq + 1;
      const int k = compteur_Acq;
      const int periodes = Nb_periode_attente + Nb_periode_mesure;
      const int idx =
          (int)roundf(((F * (float)k) * 8.0f) / (float)(1000 * periodes));
      mcp23s08_write(Led[idx]);
      const bool mesure = (float)k > (float)(1000 * Nb_periode_attente) / F;
      const bool fin = (float)k > (float)(1000 * periodes) / F;
      // The closing tick takes no sample: the sums hold this frequency's
      // samples only, and the next frequency starts from nothing.
      if (mesure && !fin) {
        HAL_ADC_Start_DMA(&hadc1, (uint32_t *)&Vitesse[0], 1);
      }
      if (fin) {
        const float n = (float)count_it;
        Acos = Icos / n;
        Asin = Isin / n;
        const float A = sqrtf(Asin * Asin + Acos * Acos);
        G[cf] = 20.0f * log10f((A + A) / 40.0f);
        phase[cf] = (atan2f(Asin, Acos) * -180.0f) / 3.1415f;
        compteur_Acq = 0;
        cf = cf + 1;
        count_it = 0;
        Icos = 0.0f;
        Isin = 0.0f;
      }
    }
  } else if (etat == 7) {
    // Regulation: the regulator runs on this sample in the DMA handler.
    HAL_ADC_Start_DMA(&hadc1, (uint32_t *)&Vitesse[0], 1);
  }
  HAL_TIM_IRQHandler(&htim2);
}

// The sample of the tick just served is in place. PC6 is low while it is
// processed.
void DMA1_Channel1_IRQHandler(void) {
  // Regulator state, kept from one run to the next; zero at power-up only.
  static int err;
  static float commande;
  [[maybe_unused]] static int u; // the duty applied, kept for a debugger
  static char Tab2send[40];

  HAL_GPIO_WritePin(GPIOC, GPIO_PIN_6, GPIO_PIN_RESET);
  if (etat == 5) {
    const float m = (float)Vitesse[0];
    Icos = Icos + m * coswt;
    Isin = Isin + m * sinwt;
    count_it = count_it + 1U;
  } else if (etat == 7) {
    const uint16_t meas = Vitesse[0];
    const int r = 1500;
    const int e1 = err;
    err = r - (int)meas;
    commande = commande + (((float)e1 * -0.0847f) + ((float)err * 0.087f));
    // Truncation toward zero, then the limits; only the applied duty is
    // limited. Tested before converting, so that no value is out of range.
    int duty;
    if (!(commande < 100.0f)) {
      duty = 100;
    } else if (!(commande > -1.0f)) {
      duty = 0;
    } else {
      duty = (int)commande;
      if (duty < 0) {
        duty = 0;
      }
    }
    htim17.Instance->CCR1 = (uint32_t)duty;
    u = duty;
    mcp23s08_write(Led[(duty * 8) / 100]);

    Tab2send[0] = (char)('0' + duty / 100);
    Tab2send[1] = (char)('0' + (duty / 10) % 10);
    Tab2send[2] = (char)('0' + duty % 10);
    Tab2send[3] = ',';
    Tab2send[4] = ' ';
    Tab2send[5] = (char)('0' + meas / 1000U);
    Tab2send[6] = (char)('0' + (meas / 100U) % 10U);
    Tab2send[7] = (char)('0' + (meas / 10U) % 10U);
    Tab2send[8] = (char)('0' + meas % 10U);
    Tab2send[9] = '\r';
    Tab2send[10] = '\n';
    Tab2send[11] = '\0';
    HAL_UART_Transmit(&huart2, (uint8_t *)Tab2send, (uint16_t)strlen(Tab2send),
                      1000);
  }
  HAL_GPIO_WritePin(GPIOC, GPIO_PIN_6, GPIO_PIN_SET);
  HAL_DMA_IRQHandler(&hdma_adc1);
}

// Only the overrun interrupt is enabled; it is recorded in the handle.
void ADC1_2_IRQHandler(void) {
  HAL_ADC_IRQHandler(&hadc1);
}
