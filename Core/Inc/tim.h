#pragma once

#include "main.h"

void MX_TIM2_Init(void);
void MX_TIM17_Init(void);
