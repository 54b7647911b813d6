// Small helpers shared by the bench tests.
#pragma once

#include <gtest/gtest.h>

#include "bench/bench.h"
#include "main.h"
#include "stm32f3xx_hal.h"
#include "system_stm32f3xx.h"

namespace testing_bench {

using sim::kMicrosecond;
using sim::kMillisecond;
using sim::kSecond;

// Powers the bench up and runs the firmware from reset until `until`.
inline sim::RunResult run_for(sim::Bench &bench, sim::Time until,
                              const std::string &script = "") {
  return bench.run(sim::parse_script(script), until);
}

// Powers up and brings the platform to where main's pin set-up leaves it.
inline void start_platform(sim::Bench &bench) {
  bench.power_up();
  SystemInit();
  HAL_Init();
  SystemClock_Config();
}

} // namespace testing_bench
