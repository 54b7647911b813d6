// Placeholder until this module lands.
#pragma once

#include "stm32f3xx_hal_def.h"
