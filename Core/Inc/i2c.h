/*
 * Shares the I2C1 bus handle and its start-up initialisation.
 */
#pragma once

#include "main.h"

extern I2C_HandleTypeDef hi2c1;

void MX_I2C1_Init(void);
