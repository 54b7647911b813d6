#include "ssd1306.h"

void ssd1306_Init(void) {}
