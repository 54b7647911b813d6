#include "ssd1306.h"

// The bus handle the application configures.
extern I2C_HandleTypeDef SSD1306_I2C_PORT;

SSD1306_t SSD1306;
uint8_t SSD1306_Buffer[SSD1306_BUFFER_SIZE];

namespace {

// Start-up commands, each sent as its own command transfer; an argument
// byte follows its command.
const uint8_t kInitSequence[] = {
    0xAEU,        // display off while configuring
    0x20U, 0x02U, // page addressing mode
    0xB0U,        // page 0
    0x00U, 0x10U, // column 0
    0x40U,        // display start line 0
    0xA8U, 0x3FU, // 64-row multiplex
    0xD3U, 0x00U, // no display offset
    0xA1U,        // segment remap: column 127 on SEG0
    0xC8U,        // COM scan from COM63 to COM0
    0xDAU, 0x12U, // alternative COM pin configuration of 64-row panels
    0x81U, 0xFFU, // contrast at maximum
    0xD5U, 0x80U, // oscillator and clock divide at their reset values
    0xD9U, 0xF1U, // pre-charge periods for the internal charge pump
    0xDBU, 0x20U, // VCOMH at 0.77 Vcc
    0xA4U,        // display follows the RAM
    0xA6U,        // normal, not inverted
    0x8DU, 0x14U, // internal charge pump on
    0xAFU,        // display on
};

const uint8_t kSetPage = 0xB0U;
const uint8_t kSetColumnLow = 0x00U;
const uint8_t kSetColumnHigh = 0x10U;
const uint32_t kPowerUpDelayMs = 100U;

} // namespace

// Transfer statuses are not examined: a display that does not answer only
// stays dark.
void ssd1306_WriteCommand(uint8_t byte) {
  (void)HAL_I2C_Mem_Write(&SSD1306_I2C_PORT, SSD1306_I2C_ADDR,
                          SSD1306_CONTROL_COMMAND, I2C_MEMADD_SIZE_8BIT, &byte,
                          1U, HAL_MAX_DELAY);
}

void ssd1306_WriteData(uint8_t *buffer, size_t buff_size) {
  (void)HAL_I2C_Mem_Write(&SSD1306_I2C_PORT, SSD1306_I2C_ADDR,
                          SSD1306_CONTROL_DATA, I2C_MEMADD_SIZE_8BIT, buffer,
                          static_cast<uint16_t>(buff_size), HAL_MAX_DELAY);
}

void ssd1306_Init(void) {
  // The controller needs its supply settled before the first command.
  HAL_Delay(kPowerUpDelayMs);
  for (const uint8_t command : kInitSequence) {
    ssd1306_WriteCommand(command);
  }
  ssd1306_Fill(Black);
  ssd1306_UpdateScreen();
  SSD1306.CurrentX = 0U;
  SSD1306.CurrentY = 0U;
  SSD1306.Initialized = 1U;
}

void ssd1306_Fill(SSD1306_COLOR color) {
  const uint8_t value = (color == Black) ? 0x00U : 0xFFU;
  for (uint8_t &b : SSD1306_Buffer) {
    b = value;
  }
}

void ssd1306_UpdateScreen(void) {
  for (uint8_t page = 0U; page < SSD1306_HEIGHT / 8U; page++) {
    ssd1306_WriteCommand(static_cast<uint8_t>(kSetPage + page));
    ssd1306_WriteCommand(kSetColumnLow);
    ssd1306_WriteCommand(kSetColumnHigh);
    ssd1306_WriteData(&SSD1306_Buffer[SSD1306_WIDTH * page], SSD1306_WIDTH);
  }
}

void ssd1306_DrawPixel(uint8_t x, uint8_t y, SSD1306_COLOR color) {
  if (x >= SSD1306_WIDTH || y >= SSD1306_HEIGHT) {
    return;
  }
  uint8_t &b = SSD1306_Buffer[x + (y / 8U) * SSD1306_WIDTH];
  const uint8_t bit = static_cast<uint8_t>(1U << (y % 8U));
  if (color == White) {
    b = static_cast<uint8_t>(b | bit);
  } else {
    b = static_cast<uint8_t>(b & ~bit);
  }
}

// Paints the whole cell, background included; a character that would
// cross the right or bottom edge is not drawn at all.
char ssd1306_WriteChar(char ch, FontDef Font, SSD1306_COLOR color) {
  if (SSD1306.CurrentX + Font.FontWidth >= SSD1306_WIDTH ||
      SSD1306.CurrentY + Font.FontHeight >= SSD1306_HEIGHT) {
    return 0;
  }
  const SSD1306_COLOR background = (color == White) ? Black : White;
  const uint16_t *glyph =
      Font.data +
      (static_cast<uint32_t>(static_cast<uint8_t>(ch)) - 32U) * Font.FontHeight;
  for (uint32_t i = 0U; i < Font.FontHeight; i++) {
    const uint32_t row = glyph[i];
    for (uint32_t j = 0U; j < Font.FontWidth; j++) {
      const bool set = ((row << j) & 0x8000U) != 0U;
      ssd1306_DrawPixel(static_cast<uint8_t>(SSD1306.CurrentX + j),
                        static_cast<uint8_t>(SSD1306.CurrentY + i),
                        set ? color : background);
    }
  }
  SSD1306.CurrentX = static_cast<uint16_t>(SSD1306.CurrentX + Font.FontWidth);
  return ch;
}

char ssd1306_WriteString(char *str, FontDef Font, SSD1306_COLOR color) {
  while (*str != '\0') {
    if (ssd1306_WriteChar(*str, Font, color) != *str) {
      return *str;
    }
    str++;
  }
  return *str;
}

void ssd1306_SetCursor(uint8_t x, uint8_t y) {
  SSD1306.CurrentX = x;
  SSD1306.CurrentY = y;
}
