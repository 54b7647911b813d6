#pragma once

#include "main.h"

void MX_I2C1_Init(void);
