#include "dma.h"

// Placeholder until this peripheral lands.
void MX_DMA_Init(void) {}
