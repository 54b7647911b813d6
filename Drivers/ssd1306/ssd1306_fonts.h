// Bitmap fonts of the display driver.
#pragma once

#include <stdint.h>

// One 16-bit word per pixel row, top row first; bit 15 is the leftmost
// pixel, FontWidth bits are used.
typedef struct {
  uint8_t FontWidth;
  uint8_t FontHeight;
  const uint16_t *data;
} FontDef;

// Characters 32 (space) to 126 (tilde), 10 words each.
extern const uint16_t Font7x10[950];
extern const FontDef Font_7x10;
