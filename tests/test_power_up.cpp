// Power-up re-initialises the firmware's static storage and every model.
#include "bench_fixture.h"

namespace {

using namespace testing_bench;

// Runs the firmware twice on one bench, spoiling its static variables in between, and expects both
// runs to end alike. run_once copies the globals and model counters into a Snapshot, so the first
// result survives the second run. A further test calls power_up alone and checks the starting
// values directly.
struct Snapshot {
  uint32_t tick;
  uint32_t core_clock;
  uint32_t tick_prio;
  uint16_t state;
  std::uint64_t systick_wraps;
  std::uint64_t accesses;
  sim::Time end;
  bool pc6, pa15;
};

Snapshot run_once(sim::Bench &bench, const char *script) {
  const auto r = bench.run(sim::parse_script(script), 50 * kMillisecond);
  EXPECT_TRUE(r.ok()) << r.detail;
  return {uwTick,
          SystemCoreClock,
          uwTickPrio,
          etat,
          bench.chip.scs.systick_wraps(),
          bench.machine().accesses(),
          r.end,
          bench.chip.gpioc.level(6),
          bench.chip.gpioa.level(15)};
}

TEST(PowerUp, TwiceGivesTheSameState) {
  sim::Bench bench;
  const Snapshot a = run_once(bench, "wait 10ms");
  // Disturb the firmware's statics between the runs.
  uwTick = 12345;
  // None of these values is one the run would leave, so a variable that is not restored shows up.
  uwTickPrio = 3;
  SystemCoreClock = 1;
  etat = 7;
  const Snapshot b = run_once(bench, "wait 10ms");
  EXPECT_EQ(a.tick, b.tick);
  EXPECT_EQ(a.core_clock, b.core_clock);
  EXPECT_EQ(a.tick_prio, b.tick_prio);
  EXPECT_EQ(a.state, b.state);
  EXPECT_EQ(a.systick_wraps, b.systick_wraps);
  // Equal access counts and end times show that the runs took the same course, not just that they
  // finished in the same state.
  EXPECT_EQ(a.accesses, b.accesses);
  EXPECT_EQ(a.end, b.end);
  EXPECT_EQ(a.pc6, b.pc6);
  EXPECT_EQ(a.pa15, b.pa15);
}

TEST(PowerUp, StaticsStartAsTheRunTimeLeavesThem) {
  sim::Bench bench;
  uwTickPrio = 0;
  uwTick = 99;
  bench.power_up();
  EXPECT_EQ(uwTickPrio, 16U); // initialised data restored
  EXPECT_EQ(uwTick, 0U);      // zero-initialised data cleared
  EXPECT_EQ(SystemCoreClock, 8000000U);
}

} // namespace
