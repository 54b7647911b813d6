// The bench's monitor commands, on the host core's bench.
#include "bench_fixture.h"
#include "gdb/bench_monitor.h"

namespace {

using namespace testing_bench;

// Monitor commands cost no bench time here: both presses must report the same 0.800000 s as the
// time query, after the 800 ms run has let the splash reach the panel.
TEST(BenchMonitor, TimeScreenAndPresses) {
  sim::Bench bench;
  sim::gdb::BenchMonitor monitor(bench);
  run_for(bench, 800 * kMillisecond);
  EXPECT_EQ(monitor.run("time"), "bench time 0.800000000 s\n");
  const std::string screen = monitor.run("screen");
  EXPECT_NE(screen.find("  Veltrano v.0.5"), std::string::npos) << screen;
  EXPECT_EQ(bench.state(), 0);
  EXPECT_EQ(monitor.run("press up"), "pressed up at 0.800000 s\n");
  EXPECT_EQ(bench.buttons.presses(sim::Button::Up), 1U);
  // Three bounce edges still count as a single press.
  EXPECT_EQ(monitor.run("press regul bounce 3"),
            "pressed regul at 0.800000 s\n");
  EXPECT_EQ(bench.buttons.presses(sim::Button::Regul), 1U);
}

TEST(BenchMonitor, BadCommandsSayWhatIsAccepted) {
  sim::Bench bench;
  sim::gdb::BenchMonitor monitor(bench);
  const struct {
    const char *command;
    const char *answer_starts;
  } cases[] = {
      {"press left", "press: up, down or regul, not left"},
      {"press up bounce 99", "press: bounce takes 0 to 20 edges"},
      {"press up bounce x", "press: bounce takes 0 to 20 edges"},
      {"press up twice 2", "press: bounce takes"},
      {"reset halt", "unknown monitor command: reset halt"},
      {"", "monitor commands:"},
      {"time now", "unknown monitor command"},
  };
  // rfind(prefix, 0) can match at position 0 only, so 0 means "starts with". The message after <<
  // is evaluated on failure only, and it then runs the command a second time.
  for (const auto &c : cases) {
    EXPECT_EQ(monitor.run(c.command).rfind(c.answer_starts, 0), 0U)
        << c.command << " -> " << monitor.run(c.command);
  }
  // Three of the refused commands name a valid button, so a press made before the bounce count was
  // checked would show here.
  EXPECT_EQ(bench.buttons.presses(sim::Button::Up), 0U);
}

} // namespace
