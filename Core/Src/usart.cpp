#include "usart.h"

// Placeholder until this peripheral lands.
void MX_USART2_UART_Init(void) {}
