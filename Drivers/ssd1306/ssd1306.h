// Text on an SSD1306-type OLED controller on I2C1, drawn into a frame
// buffer in RAM and sent whole.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ssd1306_fonts.h"
#include "stm32f3xx_hal.h"

#define SSD1306_I2C_PORT hi2c1
// 7-bit address 0x3C, pre-shifted as the memory-write call takes it.
#define SSD1306_I2C_ADDR (0x3CU << 1U)
#define SSD1306_WIDTH 130U
#define SSD1306_HEIGHT 64U
#define SSD1306_BUFFER_SIZE (SSD1306_WIDTH * SSD1306_HEIGHT / 8U)

// Control bytes that start every transfer.
#define SSD1306_CONTROL_COMMAND 0x00U
#define SSD1306_CONTROL_DATA 0x40U

typedef enum { Black = 0x00, White = 0x01 } SSD1306_COLOR;

typedef struct {
  uint16_t CurrentX;
  uint16_t CurrentY;
  uint8_t Initialized;
} SSD1306_t;

extern SSD1306_t SSD1306;
// Pixel (x, y) is bit y % 8 of byte x + SSD1306_WIDTH * (y / 8).
extern uint8_t SSD1306_Buffer[SSD1306_BUFFER_SIZE];

void ssd1306_Init(void);
void ssd1306_Fill(SSD1306_COLOR color);
void ssd1306_UpdateScreen(void);
void ssd1306_DrawPixel(uint8_t x, uint8_t y, SSD1306_COLOR color);
char ssd1306_WriteChar(char ch, FontDef Font, SSD1306_COLOR color);
char ssd1306_WriteString(char *str, FontDef Font, SSD1306_COLOR color);
void ssd1306_SetCursor(uint8_t x, uint8_t y);

void ssd1306_WriteCommand(uint8_t byte);
void ssd1306_WriteData(uint8_t *buffer, size_t buff_size);
