/*
 * Runs the bench for 10 ms of simulated time on an empty script and expects the time limit to end
 * it.
 */
#include <gtest/gtest.h>

#include "bench/bench.h"

TEST(Smoke, PowersUp) {
  sim::Bench bench;
  const auto r = bench.run(sim::parse_script(""), 10 * sim::kMillisecond);
  EXPECT_EQ(r.reason, sim::StopReason::TimeLimit);
}
