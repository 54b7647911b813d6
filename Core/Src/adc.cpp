#include "adc.h"

// Placeholder until this peripheral lands.
void MX_ADC1_Init(void) {}
