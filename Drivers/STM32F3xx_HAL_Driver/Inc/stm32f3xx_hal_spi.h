// SPI: set-up and the polled, blocking transmit.
#pragma once

#include "stm32f3xx_hal_def.h"

// Most fields hold ready-made CR1 or CR2 bits. NSS spans both registers and CRCLength is a plain
// choice, so these two need translating before they are written.
typedef struct {
  uint32_t Mode;
  uint32_t Direction;
  uint32_t DataSize;
  uint32_t CLKPolarity;
  uint32_t CLKPhase;
  uint32_t NSS;
  uint32_t BaudRatePrescaler;
  uint32_t FirstBit;
  uint32_t TIMode;
  uint32_t CRCCalculation;
  uint32_t CRCPolynomial;
  uint32_t CRCLength;
  uint32_t NSSPMode;
} SPI_InitTypeDef;

// The states are consecutive numbers, not flags: BUSY_TX (3) contains the bits of both READY (1)
// and BUSY (2). Compare them with == and not with a mask.
typedef enum {
  HAL_SPI_STATE_RESET = 0x00U,
  HAL_SPI_STATE_READY = 0x01U,
  HAL_SPI_STATE_BUSY = 0x02U,
  HAL_SPI_STATE_BUSY_TX = 0x03U,
  HAL_SPI_STATE_BUSY_RX = 0x04U,
  HAL_SPI_STATE_BUSY_TX_RX = 0x05U,
  HAL_SPI_STATE_ERROR = 0x06U,
  HAL_SPI_STATE_ABORT = 0x07U
} HAL_SPI_StateTypeDef;

typedef struct {
  SPI_TypeDef *Instance;
  SPI_InitTypeDef Init;
  // Pointer to const, so sending can take data straight from flash and can't alter the caller's
  // buffer.
  const uint8_t *pTxBuffPtr;
  uint16_t TxXferSize;
  // The 16-bit counters limit one transfer to 65535 items.
  volatile uint16_t TxXferCount;
  uint8_t *pRxBuffPtr;
  uint16_t RxXferSize;
  volatile uint16_t RxXferCount;
  volatile HAL_LockTypeDef Lock;
  volatile HAL_SPI_StateTypeDef State;
  volatile uint32_t ErrorCode;
} SPI_HandleTypeDef;

#define HAL_SPI_ERROR_NONE 0x00U
// Separate bits, so ErrorCode can hold several causes at once.
#define HAL_SPI_ERROR_MODF 0x01U
#define HAL_SPI_ERROR_OVR 0x04U
#define HAL_SPI_ERROR_FLAG 0x20U

// Mode: master also holds the internal slave select high (SSI).
#define SPI_MODE_SLAVE 0x00000000U
// With software slave select the SSI bit stands in for the NSS pin. A master that sees it low
// takes this for another master on the bus, raises a mode fault and drops out of master mode.
#define SPI_MODE_MASTER (SPI_CR1_MSTR | SPI_CR1_SSI)

#define SPI_DIRECTION_2LINES 0x00000000U
#define SPI_DIRECTION_2LINES_RXONLY SPI_CR1_RXONLY
// A single data line works in one direction at a time, and BIDIOE in CR1 chooses which.
#define SPI_DIRECTION_1LINE SPI_CR1_BIDIMODE

// Frame sizes as CR2.DS: size - 1 in bits 8-11.
#define SPI_DATASIZE_4BIT 0x00000300U
#define SPI_DATASIZE_5BIT 0x00000400U
#define SPI_DATASIZE_6BIT 0x00000500U
#define SPI_DATASIZE_7BIT 0x00000600U
// Worked through: 8 bits gives 8 - 1 = 7, and 7 << 8 is 0x700.
#define SPI_DATASIZE_8BIT 0x00000700U
#define SPI_DATASIZE_9BIT 0x00000800U
#define SPI_DATASIZE_10BIT 0x00000900U
#define SPI_DATASIZE_11BIT 0x00000A00U
#define SPI_DATASIZE_12BIT 0x00000B00U
#define SPI_DATASIZE_13BIT 0x00000C00U
#define SPI_DATASIZE_14BIT 0x00000D00U
#define SPI_DATASIZE_15BIT 0x00000E00U
#define SPI_DATASIZE_16BIT 0x00000F00U

#define SPI_POLARITY_LOW 0x00000000U
#define SPI_POLARITY_HIGH SPI_CR1_CPOL
#define SPI_PHASE_1EDGE 0x00000000U
// Data is sampled on the second clock edge of each bit instead of the first. Polarity and phase
// both have to match the device, or bits are read while they change.
#define SPI_PHASE_2EDGE SPI_CR1_CPHA

// Slave select: bits 0-15 go to CR1 (SSM), bits 16-31 to CR2 (SSOE).
#define SPI_NSS_SOFT SPI_CR1_SSM
#define SPI_NSS_HARD_INPUT 0x00000000U
// The shift keeps the CR2 bit clear of the CR1 half. It has to be shifted back by 16 before it
// goes into CR2.
#define SPI_NSS_HARD_OUTPUT (SPI_CR2_SSOE << 16U)

// Bus clock divided by 2, 4, ... 256 (CR1.BR).
#define SPI_BAUDRATEPRESCALER_2 0x00000000U
#define SPI_BAUDRATEPRESCALER_4 0x00000008U
#define SPI_BAUDRATEPRESCALER_8 0x00000010U
// The field starts at bit 3 and code n divides by 2 to the power n + 1. Code 3 gives 3 << 3 = 0x18
// and a division by 16.
#define SPI_BAUDRATEPRESCALER_16 0x00000018U
#define SPI_BAUDRATEPRESCALER_32 0x00000020U
#define SPI_BAUDRATEPRESCALER_64 0x00000028U
#define SPI_BAUDRATEPRESCALER_128 0x00000030U
#define SPI_BAUDRATEPRESCALER_256 0x00000038U

#define SPI_FIRSTBIT_MSB 0x00000000U
#define SPI_FIRSTBIT_LSB SPI_CR1_LSBFIRST
#define SPI_TIMODE_DISABLE 0x00000000U
#define SPI_TIMODE_ENABLE SPI_CR2_FRF
#define SPI_CRCCALCULATION_DISABLE 0x00000000U
#define SPI_CRCCALCULATION_ENABLE SPI_CR1_CRCEN
#define SPI_CRC_LENGTH_DATASIZE 0x00000000U
// These are choices and not register bits: written to CR1 as it stands, 0x1 would land on the
// clock phase.
#define SPI_CRC_LENGTH_8BIT 0x00000001U
#define SPI_CRC_LENGTH_16BIT 0x00000002U
#define SPI_NSS_PULSE_DISABLE 0x00000000U
#define SPI_NSS_PULSE_ENABLE SPI_CR2_NSSP

HAL_StatusTypeDef HAL_SPI_Init(SPI_HandleTypeDef *hspi);
void HAL_SPI_MspInit(SPI_HandleTypeDef *hspi);
// Blocks the caller while it polls, so the buffer is needed only until the call returns.
HAL_StatusTypeDef HAL_SPI_Transmit(SPI_HandleTypeDef *hspi,
                                   const uint8_t *pData, uint16_t Size,
                                   uint32_t Timeout);
HAL_SPI_StateTypeDef HAL_SPI_GetState(const SPI_HandleTypeDef *hspi);
uint32_t HAL_SPI_GetError(const SPI_HandleTypeDef *hspi);
