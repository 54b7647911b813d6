#pragma once

#include "main.h"

void MX_ADC1_Init(void);
