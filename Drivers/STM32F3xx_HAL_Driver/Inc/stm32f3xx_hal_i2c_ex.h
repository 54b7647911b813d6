// I2C noise filters.
#pragma once

#include "stm32f3xx_hal_def.h"

#define I2C_ANALOGFILTER_ENABLE 0x00000000U
// The hardware bit switches the filter off, which is why enabling it is the zero value.
#define I2C_ANALOGFILTER_DISABLE I2C_CR1_ANFOFF

// Declaring the tag alone lets these prototypes compile without the full handle.
struct __I2C_HandleTypeDef;

HAL_StatusTypeDef HAL_I2CEx_ConfigAnalogFilter(struct __I2C_HandleTypeDef *hi2c,
                                               uint32_t AnalogFilter);
HAL_StatusTypeDef
HAL_I2CEx_ConfigDigitalFilter(struct __I2C_HandleTypeDef *hi2c,
                              uint32_t DigitalFilter);
