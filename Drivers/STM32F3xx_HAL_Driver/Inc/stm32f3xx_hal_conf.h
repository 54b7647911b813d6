// Build-time settings of the HAL subset.
#pragma once

#define HSI_VALUE 8000000U
#define TICK_INT_PRIORITY 15U
#define PREFETCH_ENABLE 1U
