// I2C in master mode, polled: bus set-up and memory-style writes.
#pragma once

#include "stm32f3xx_hal_def.h"

typedef struct {
  uint32_t Timing;
  uint32_t OwnAddress1;
  uint32_t AddressingMode;
  uint32_t DualAddressMode;
  uint32_t OwnAddress2;
  uint32_t OwnAddress2Masks;
  uint32_t GeneralCallMode;
  uint32_t NoStretchMode;
} I2C_InitTypeDef;

// READY's bit 0x20 is also set in the busy values and in ERROR: BUSY_TX is 0x21 and BUSY_RX 0x22.
// Compare the whole value, since testing the bit alone would take a busy handle for a ready one.
typedef enum {
  HAL_I2C_STATE_RESET = 0x00U,
  HAL_I2C_STATE_READY = 0x20U,
  HAL_I2C_STATE_BUSY = 0x24U,
  HAL_I2C_STATE_BUSY_TX = 0x21U,
  HAL_I2C_STATE_BUSY_RX = 0x22U,
  HAL_I2C_STATE_ERROR = 0xE0U
} HAL_I2C_StateTypeDef;

typedef enum {
  HAL_I2C_MODE_NONE = 0x00U,
  HAL_I2C_MODE_MASTER = 0x10U,
  HAL_I2C_MODE_SLAVE = 0x20U,
  HAL_I2C_MODE_MEM = 0x40U
} HAL_I2C_ModeTypeDef;

#define HAL_I2C_ERROR_NONE 0x00000000U
// One bit per cause, so a later error can be added without losing an earlier one.
#define HAL_I2C_ERROR_BERR 0x00000001U
#define HAL_I2C_ERROR_ARLO 0x00000002U
#define HAL_I2C_ERROR_AF 0x00000004U
#define HAL_I2C_ERROR_OVR 0x00000008U
#define HAL_I2C_ERROR_TIMEOUT 0x00000020U
#define HAL_I2C_ERROR_SIZE 0x00000040U
#define HAL_I2C_ERROR_INVALID_PARAM 0x00000200U

// The struct tag has to match the forward declaration in stm32f3xx_hal_i2c_ex.h, which takes
// pointers to this handle.
typedef struct __I2C_HandleTypeDef {
  I2C_TypeDef *Instance;
  I2C_InitTypeDef Init;
  uint8_t *pBuffPtr;
  uint16_t XferSize;
  // Volatile, like the state fields, so each read goes to memory and a polling loop can't work on
  // a stale copy.
  volatile uint16_t XferCount;
  volatile uint32_t XferOptions;
  volatile uint32_t PreviousState;
  HAL_LockTypeDef Lock;
  volatile HAL_I2C_StateTypeDef State;
  volatile HAL_I2C_ModeTypeDef Mode;
  volatile uint32_t ErrorCode;
} I2C_HandleTypeDef;

#define I2C_ADDRESSINGMODE_7BIT 0x00000001U
#define I2C_ADDRESSINGMODE_10BIT 0x00000002U
#define I2C_DUALADDRESS_DISABLE 0x00000000U
// The enable values are bits of different registers: this one belongs in OAR2, while general call
// and no-stretch belong in CR1.
#define I2C_DUALADDRESS_ENABLE I2C_OAR2_OA2EN
#define I2C_OA2_NOMASK 0x00U
#define I2C_GENERALCALL_DISABLE 0x00000000U
#define I2C_GENERALCALL_ENABLE I2C_CR1_GCEN
#define I2C_NOSTRETCH_DISABLE 0x00000000U
#define I2C_NOSTRETCH_ENABLE I2C_CR1_NOSTRETCH

// The value equals the number of address bytes sent ahead of the data, one or two.
#define I2C_MEMADD_SIZE_8BIT 0x00000001U
#define I2C_MEMADD_SIZE_16BIT 0x00000002U

// Wait on a free bus before a transfer starts (milliseconds).
#define I2C_TIMEOUT_BUSY 25U

HAL_StatusTypeDef HAL_I2C_Init(I2C_HandleTypeDef *hi2c);
void HAL_I2C_MspInit(I2C_HandleTypeDef *hi2c);
// Size is 16 bits wide, so one call can carry at most 65535 data bytes.
HAL_StatusTypeDef HAL_I2C_Mem_Write(I2C_HandleTypeDef *hi2c,
                                    uint16_t DevAddress, uint16_t MemAddress,
                                    uint16_t MemAddSize, uint8_t *pData,
                                    uint16_t Size, uint32_t Timeout);
HAL_I2C_StateTypeDef HAL_I2C_GetState(const I2C_HandleTypeDef *hi2c);
uint32_t HAL_I2C_GetError(const I2C_HandleTypeDef *hi2c);

#include "stm32f3xx_hal_i2c_ex.h"
