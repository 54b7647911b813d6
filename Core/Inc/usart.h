/*
 * Shares the serial handle used by both reports and regulation trace.
 */
#pragma once

#include "main.h"

extern UART_HandleTypeDef huart2;

void MX_USART2_UART_Init(void);
