/*
 * Shares the converter and DMA handles used by the tick and DMA interrupts.
 */
#pragma once

#include "main.h"

extern ADC_HandleTypeDef hadc1;
extern DMA_HandleTypeDef hdma_adc1;

void MX_ADC1_Init(void);
