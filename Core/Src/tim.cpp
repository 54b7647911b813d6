// TIM2: the 1 kHz sampling tick. TIM17 channel 1: the 80 kHz motor PWM on
// PB9, duty in percent in CCR1.
#include "tim.h"

// Sets up two timers through the HAL: TIM2 as a time base with its interrupt enabled in the NVIC,
// and TIM17 as a single PWM output. Each init function fills its global handle and passes it to
// HAL_TIM_Base_Init, which calls back HAL_TIM_Base_MspInit so that the timer's clock is on before
// its registers are written. Neither function starts its timer; the caller does that afterwards
// through the same handles.
TIM_HandleTypeDef htim2;
TIM_HandleTypeDef htim17;

void MX_TIM2_Init(void) {
  TIM_ClockConfigTypeDef sClockSourceConfig = {0, 0, 0, 0};
  TIM_MasterConfigTypeDef sMasterConfig = {0, 0, 0};

  htim2.Instance = TIM2;
  // Prescaler and period both hold the count less one: from an 8 MHz timer clock, 8 MHz / (7 + 1)
  // = 1 MHz, and 999 + 1 counts give 1 kHz.
  htim2.Init.Prescaler = 7;
  htim2.Init.CounterMode = TIM_COUNTERMODE_UP;
  htim2.Init.Period = 999;
  htim2.Init.ClockDivision = TIM_CLOCKDIVISION_DIV1;
  htim2.Init.AutoReloadPreload = TIM_AUTORELOAD_PRELOAD_DISABLE;
  if (HAL_TIM_Base_Init(&htim2) != HAL_OK) {
    Error_Handler();
  }
  sClockSourceConfig.ClockSource = TIM_CLOCKSOURCE_INTERNAL;
  if (HAL_TIM_ConfigClockSource(&htim2, &sClockSourceConfig) != HAL_OK) {
    Error_Handler();
  }
  sMasterConfig.MasterOutputTrigger = TIM_TRGO_RESET;
  sMasterConfig.MasterSlaveMode = TIM_MASTERSLAVEMODE_DISABLE;
  if (HAL_TIMEx_MasterConfigSynchronization(&htim2, &sMasterConfig) != HAL_OK) {
    Error_Handler();
  }
}

void MX_TIM17_Init(void) {
  TIM_OC_InitTypeDef sConfigOC = {0, 0, 0, 0, 0, 0, 0};
  TIM_BreakDeadTimeConfigTypeDef sBreakDeadTimeConfig = {0, 0, 0, 0, 0, 0,
                                                         0, 0, 0, 0, 0};

  htim17.Instance = TIM17;
  htim17.Init.Prescaler = 0;
  htim17.Init.CounterMode = TIM_COUNTERMODE_UP;
  // 99 + 1 = 100 counts per period makes one compare step one percent, and 8 MHz / 100 = 80 kHz.
  // Changing this value changes the duty scale as well as the frequency.
  htim17.Init.Period = 99;
  htim17.Init.ClockDivision = TIM_CLOCKDIVISION_DIV1;
  htim17.Init.RepetitionCounter = 0;
  htim17.Init.AutoReloadPreload = TIM_AUTORELOAD_PRELOAD_DISABLE;
  if (HAL_TIM_Base_Init(&htim17) != HAL_OK) {
    Error_Handler();
  }
  if (HAL_TIM_PWM_Init(&htim17) != HAL_OK) {
    Error_Handler();
  }
  sConfigOC.OCMode = TIM_OCMODE_PWM1;
  // In PWM mode 1 the output is high while the counter is below the compare value, so 0 keeps it
  // low and 25 gives counts 0 to 24, or 25%.
  sConfigOC.Pulse = 0;
  sConfigOC.OCPolarity = TIM_OCPOLARITY_HIGH;
  sConfigOC.OCNPolarity = TIM_OCNPOLARITY_HIGH;
  sConfigOC.OCFastMode = TIM_OCFAST_DISABLE;
  sConfigOC.OCIdleState = TIM_OCIDLESTATE_RESET;
  sConfigOC.OCNIdleState = TIM_OCNIDLESTATE_RESET;
  if (HAL_TIM_PWM_ConfigChannel(&htim17, &sConfigOC, TIM_CHANNEL_1) != HAL_OK) {
    Error_Handler();
  }
  sBreakDeadTimeConfig.OffStateRunMode = TIM_OSSR_DISABLE;
  sBreakDeadTimeConfig.OffStateIDLEMode = TIM_OSSI_DISABLE;
  sBreakDeadTimeConfig.LockLevel = TIM_LOCKLEVEL_OFF;
  sBreakDeadTimeConfig.DeadTime = 0;
  sBreakDeadTimeConfig.BreakState = TIM_BREAK_DISABLE;
  sBreakDeadTimeConfig.BreakPolarity = TIM_BREAKPOLARITY_HIGH;
  sBreakDeadTimeConfig.BreakFilter = 0;
  sBreakDeadTimeConfig.Break2State = TIM_BREAK2_DISABLE;
  sBreakDeadTimeConfig.Break2Polarity = TIM_BREAK2POLARITY_LOW;
  sBreakDeadTimeConfig.Break2Filter = 0;
  // With automatic output off, software has to set the main output enable before PWM reaches the
  // pin.
  sBreakDeadTimeConfig.AutomaticOutput = TIM_AUTOMATICOUTPUT_DISABLE;
  if (HAL_TIMEx_ConfigBreakDeadTime(&htim17, &sBreakDeadTimeConfig) != HAL_OK) {
    Error_Handler();
  }
  // The pin is handed over last, once the channel is already set for zero duty.
  HAL_TIM_MspPostInit(&htim17);
}

void HAL_TIM_Base_MspInit(TIM_HandleTypeDef *tim_baseHandle) {
  if (tim_baseHandle->Instance == TIM2) {
    __HAL_RCC_TIM2_CLK_ENABLE();
    // Priority 0 is the most urgent level a device interrupt can have.
    HAL_NVIC_SetPriority(TIM2_IRQn, 0, 0);
    HAL_NVIC_EnableIRQ(TIM2_IRQn);
  } else if (tim_baseHandle->Instance == TIM17) {
    __HAL_RCC_TIM17_CLK_ENABLE();
  }
}

void HAL_TIM_MspPostInit(TIM_HandleTypeDef *timHandle) {
  GPIO_InitTypeDef GPIO_InitStruct = {0, 0, 0, 0, 0};
  if (timHandle->Instance == TIM17) {
    // The port needs its clock first, or the pin settings would not be taken.
    __HAL_RCC_GPIOB_CLK_ENABLE();
    // PB9: TIM17 channel 1.
    GPIO_InitStruct.Pin = GPIO_PIN_9;
    GPIO_InitStruct.Mode = GPIO_MODE_AF_PP;
    GPIO_InitStruct.Pull = GPIO_NOPULL;
    GPIO_InitStruct.Speed = GPIO_SPEED_FREQ_LOW;
    GPIO_InitStruct.Alternate = GPIO_AF1_TIM17;
    HAL_GPIO_Init(GPIOB, &GPIO_InitStruct);
  }
}
