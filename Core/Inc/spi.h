/*
 * Shares the bus handle on which LED expander frames are sent.
 */
#pragma once

#include "main.h"

extern SPI_HandleTypeDef hspi1;

void MX_SPI1_Init(void);
