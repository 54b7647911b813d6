// Placeholder until the display driver lands.
#pragma once

void ssd1306_Init(void);
