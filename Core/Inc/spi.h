#pragma once

#include "main.h"

void MX_SPI1_Init(void);
