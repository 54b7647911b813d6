// Small helpers shared by the bench tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <sys/wait.h>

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

// Runs firmware calls made by a test; they must return (no stop).
inline void run_in_bench(sim::Bench &bench, const std::function<void()> &body) {
  const auto r = bench.call(body);
  ASSERT_EQ(r.reason, sim::StopReason::None) << r.detail;
}

// Lets virtual time pass with the core asleep: events fire one by one and
// the interrupts they raise are taken as they come.
inline void idle_for(sim::Bench &bench, sim::Time t) {
  const sim::Time end = bench.now() + t;
  run_in_bench(bench, [&] {
    sim::Machine &m = bench.machine();
    while (m.scheduler().next_due() <= end) {
      m.wfi();
    }
    m.spend(end - std::min(end, m.now()));
  });
}

// The error a script is refused with; a test failure, and nothing, if it
// is accepted.
inline std::optional<sim::ScriptError> refusal(const std::string &script) {
  try {
    (void)sim::parse_script(script);
  } catch (const sim::ScriptError &e) {
    return e;
  }
  ADD_FAILURE() << "accepted: " << sim::excerpt(script);
  return std::nullopt;
}

// Runs a shell command line and returns what it wrote on standard output;
// `status` is its exit status.
inline std::string run_shell(const std::string &cmd, int &status) {
  FILE *p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) {
    out += buf;
  }
  const int rc = p != nullptr ? pclose(p) : -1;
  status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// Runs veltrano-sim with `args` (a shell word list), returns what it wrote
// on standard output and error; `status` is its exit status.
inline std::string run_sim(const std::string &args, int &status) {
  return run_shell(std::string(VELTRANO_SIM_BINARY) + " " + args + " 2>&1",
                   status);
}

} // namespace testing_bench
