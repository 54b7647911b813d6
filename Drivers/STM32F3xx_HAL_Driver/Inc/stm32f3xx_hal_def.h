// Common definitions of the HAL subset.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "stm32f3xx.h"

// Result and lock types shared by the HAL modules. HAL_OK is 0, so a non-zero status means no
// success.
typedef enum {
  HAL_OK = 0x00U,
  HAL_ERROR = 0x01U,
  HAL_BUSY = 0x02U,
  HAL_TIMEOUT = 0x03U
} HAL_StatusTypeDef;

typedef enum { HAL_UNLOCKED = 0x00U, HAL_LOCKED = 0x01U } HAL_LockTypeDef;

#define HAL_MAX_DELAY 0xFFFFFFFFU

#define UNUSED(X) (void)(X)
