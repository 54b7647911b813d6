/*
 * Declares the pin and button-interrupt set-up, run early in start-up.
 */
#pragma once

#include "main.h"

void MX_GPIO_Init(void);
