#include "spi.h"

// Placeholder until this peripheral lands.
void MX_SPI1_Init(void) {}
