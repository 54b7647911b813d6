#include "i2c.h"

// Placeholder until this peripheral lands.
void MX_I2C1_Init(void) {}
