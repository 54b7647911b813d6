/*
 * Shares the handles of the test tick (htim2) and motor PWM (htim17).
 */
#pragma once

#include "main.h"

extern TIM_HandleTypeDef htim2;
extern TIM_HandleTypeDef htim17;

void MX_TIM2_Init(void);
void MX_TIM17_Init(void);
void HAL_TIM_MspPostInit(TIM_HandleTypeDef *timHandle);
