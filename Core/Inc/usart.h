#pragma once

#include "main.h"

void MX_USART2_UART_Init(void);
