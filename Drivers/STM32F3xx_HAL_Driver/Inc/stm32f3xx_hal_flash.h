// Flash interface: wait states and prefetch.
#pragma once

#include "stm32f3xx_hal_def.h"

#define FLASH_LATENCY_0 0x00000000U
#define FLASH_LATENCY_1 0x00000001U
#define FLASH_LATENCY_2 0x00000002U

// Raise the wait states before the core clock goes up and lower them after it has come down, or
// instruction fetches outrun the flash.
#define __HAL_FLASH_SET_LATENCY(L)                                             \
  MODIFY_REG(FLASH->ACR, FLASH_ACR_LATENCY_Msk, (L))
#define __HAL_FLASH_GET_LATENCY() (READ_BIT(FLASH->ACR, FLASH_ACR_LATENCY_Msk))
#define __HAL_FLASH_PREFETCH_BUFFER_ENABLE()                                   \
  SET_BIT(FLASH->ACR, FLASH_ACR_PRFTBE)
