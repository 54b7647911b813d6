#include "tim.h"

// Placeholder until the timers land.
void MX_TIM2_Init(void) {}

void MX_TIM17_Init(void) {}
