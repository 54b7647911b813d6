// Pin map, button interrupt lines and the motor direction lines.
#include "bench_fixture.h"
#include "gpio.h"

namespace {

using namespace testing_bench;

// Runs the firmware's pin set-up on the simulated chip, then watches the pins, the interrupt lines
// and SensMoteur through the chip model. Each test makes its own bench and calls start_pins first,
// since the pin modes and line routing come from MX_GPIO_Init. Firmware code runs inside
// bench.call, while the checks read the model's registers, pending bits and levels from outside.
// Listeners registered with on_change record level changes, which gives the tests both counts and
// order.
void start_pins(sim::Bench &bench) {
  start_platform(bench);
  const auto r = bench.call([] { MX_GPIO_Init(); });
  ASSERT_EQ(r.reason, sim::StopReason::None) << r.detail;
}

TEST(Pins, AfterGpioInit) {
  sim::Bench bench;
  start_pins(bench);
  using M = sim::GpioPort::Mode;
  struct Expect {
    char port;
    int pin;
    M mode;
  };
  const Expect outputs[] = {{'A', 1, M::Output},  {'A', 15, M::Output},
                            {'C', 6, M::Output},  {'C', 7, M::Output},
                            {'C', 8, M::Output},  {'C', 10, M::Output},
                            {'C', 12, M::Output}, {'D', 2, M::Output}};
  for (const Expect &e : outputs) {
    sim::GpioPort &p = bench.chip.port(e.port);
    EXPECT_EQ(p.mode(e.pin), e.mode) << e.port << e.pin;
    EXPECT_FALSE(p.level(e.pin)) << e.port << e.pin << " must come up low";
    // 0 is the reset value of both fields: the lowest speed here, and neither pull-up nor
    // pull-down in the next check.
    EXPECT_EQ(p.speed(e.pin), 0U) << e.port << e.pin;
    EXPECT_EQ(p.pull(e.pin), 0U) << e.port << e.pin;
    EXPECT_FALSE(p.open_drain(e.pin));
  }
  const Expect inputs[] = {
      {'A', 0, M::Input}, {'B', 1, M::Input}, {'B', 2, M::Input}};
  for (const Expect &e : inputs) {
    EXPECT_EQ(bench.chip.port(e.port).mode(e.pin), M::Input);
    EXPECT_EQ(bench.chip.port(e.port).pull(e.pin), 0U);
  }
  // Lines 0, 1, 2 routed to A, B, B, rising edge only, unmasked, enabled.
  EXPECT_EQ(bench.chip.syscfg.exti_port(0), 0U);
  // The routing field holds the port as a number, 0 for A and 1 for B.
  EXPECT_EQ(bench.chip.syscfg.exti_port(1), 1U);
  EXPECT_EQ(bench.chip.syscfg.exti_port(2), 1U);
  auto &ex = bench.machine().exceptions();
  for (int irq : {6, 7, 8}) {
    EXPECT_TRUE(ex.enabled(16 + irq));
    EXPECT_EQ(ex.priority_byte(16 + irq), 0);
  }
}

struct Edge {
  const char *what;
  char port;
  int pin;
  bool rising;
  int line; // -1: nothing
};

class ButtonEdges : public ::testing::TestWithParam<Edge> {};

// Names a case by its first field in test listings.
void PrintTo(const Edge &c, std::ostream *os) {
  *os << '"' << c.what << '"';
}

TEST_P(ButtonEdges, RaiseOnlyTheirLine) {
  const Edge &e = GetParam();
  sim::Bench bench;
  start_pins(bench);
  sim::GpioPort &p = bench.chip.port(e.port);
  const auto r = bench.call([&] {
    __disable_irq(); // watch the pending bits, do not serve them
    // A falling edge needs a high level first. Raising the pin may set pending bits of its own,
    // which must go before the edge under test or they would be taken for its effect.
    if (!e.rising) {
      p.drive_input(e.pin, true);
      EXTI->PR1 = 0x7U;
      for (int irq : {6, 7, 8}) {
        // The interrupt controller keeps its own pending bit, so clearing the line's flag alone is
        // not enough.
        NVIC_ClearPendingIRQ(irq);
      }
    }
    p.drive_input(e.pin, e.rising);
  });
  ASSERT_EQ(r.reason, sim::StopReason::None);
  const std::uint32_t expected = e.line < 0 ? 0U : (1U << e.line);
  EXPECT_EQ(bench.chip.exti.pending() & 0x7U, expected) << e.what;
  for (int line = 0; line < 3; ++line) {
    EXPECT_EQ(bench.machine().exceptions().pending(16 + 6 + line),
              line == e.line)
        << e.what << " line " << line;
  }
}

// The unrouted pins share their number with a button line but sit on another port: PA1 against
// PB1, PC2 against PB2, PB0 against PA0.
INSTANTIATE_TEST_SUITE_P(
    Table, ButtonEdges,
    ::testing::Values(Edge{"PA0 rising", 'A', 0, true, 0},
                      Edge{"PB1 rising", 'B', 1, true, 1},
                      Edge{"PB2 rising", 'B', 2, true, 2},
                      Edge{"PA0 falling", 'A', 0, false, -1},
                      Edge{"PB1 falling", 'B', 1, false, -1},
                      Edge{"PA1 is not routed", 'A', 1, true, -1},
                      Edge{"PC2 is not routed", 'C', 2, true, -1},
                      Edge{"PB0 is not routed", 'B', 0, true, -1}),
    [](const ::testing::TestParamInfo<Edge> &info) {
      // Test names allow only letters, digits and underscores, so the text with spaces cannot
      // serve as the name.
      return "edge" + std::to_string(info.index);
    });

TEST(Pins, SensMoteurTable) {
  sim::Bench bench;
  start_pins(bench);
  struct Row {
    int S;
    int pc12, pd2, pc10; // -1: unchanged
  };
  // Each row starts from the lines left by the previous one.
  const Row rows[] = {{1, 0, 1, 1}, {0, 0, 0, 0},  {2, 1, 0, 0},
                      {3, 1, 0, 0}, {-1, 1, 0, 0}, {1, 0, 1, 1},
                      {1, 0, 1, 1}, {-1, 0, 1, 1}, {0, 0, 0, 0}};
  int writes = 0;
  // Counts changes on the three direction lines only; other pins of port C add 0.
  bench.chip.gpioc.on_change(
      [&](int pin, bool) { writes += pin == 10 || pin == 12; });
  bench.chip.gpiod.on_change([&](int pin, bool) { writes += pin == 2; });
  for (const Row &row : rows) {
    const int before = writes;
    const auto r = bench.call([&] { SensMoteur(row.S); });
    ASSERT_EQ(r.reason, sim::StopReason::None);
    EXPECT_EQ(bench.chip.gpioc.level(12), row.pc12 == 1) << "S=" << row.S;
    EXPECT_EQ(bench.chip.gpiod.level(2), row.pd2 == 1) << "S=" << row.S;
    EXPECT_EQ(bench.chip.gpioc.level(10), row.pc10 == 1) << "S=" << row.S;
    // Equal levels alone would miss a line that moved and came back, so the count must stand still
    // too.
    if (row.S < 0 || row.S > 2) {
      EXPECT_EQ(writes, before) << "S=" << row.S << " changes nothing";
    }
  }
}

TEST(Pins, SensMoteurWritesInOrder) {
  sim::Bench bench;
  start_pins(bench);
  std::vector<std::string> order;
  bench.chip.gpioc.on_change([&](int pin, bool l) {
    order.push_back("PC" + std::to_string(pin) + (l ? "+" : "-"));
  });
  bench.chip.gpiod.on_change([&](int pin, bool l) {
    order.push_back("PD" + std::to_string(pin) + (l ? "+" : "-"));
  });
  bench.call([] {
    // From all lines low, only PC12 is reported here: PD2 and PC10 are already low and do not
    // change.
    SensMoteur(2);
    // PC12 has to fall before the other two rise, so the levels of the two directions never
    // overlap.
    SensMoteur(1);
    SensMoteur(0);
  });
  // 2: PC12 rises; 1: PC12 falls, PD2 rises before PC10; 0: PD2 then PC10 fall.
  const std::vector<std::string> expected = {"PC12+", "PC12-", "PD2+",
                                             "PC10+", "PD2-",  "PC10-"};
  EXPECT_EQ(order, expected);
}

// A listener of one pin hears that pin only, in the order listeners were
// added, among those of every pin.
TEST(Pins, ListenersOfOnePinHearOnlyIt) {
  sim::Bench bench;
  start_pins(bench);
  std::vector<std::string> heard;
  sim::GpioPort &pc = bench.chip.gpioc;
  pc.on_change(7, [&](bool l) { heard.push_back(l ? "7a+" : "7a-"); });
  pc.on_change([&](int pin, bool) {
    if (pin == 7 || pin == 8) {
      heard.push_back("all" + std::to_string(pin));
    }
  });
  // Added after the listener of every pin, so it must be heard after "all7", while "7a" comes
  // before it.
  pc.on_change(7, [&](bool l) { heard.push_back(l ? "7b+" : "7b-"); });
  pc.on_change(8, [&](bool l) { heard.push_back(l ? "8+" : "8-"); });
  bench.call([] {
    HAL_GPIO_WritePin(GPIOC, GPIO_PIN_8, GPIO_PIN_SET);
    HAL_GPIO_WritePin(GPIOC, GPIO_PIN_7, GPIO_PIN_SET);
    HAL_GPIO_WritePin(GPIOC, GPIO_PIN_7, GPIO_PIN_SET); // no change
    HAL_GPIO_WritePin(GPIOC, GPIO_PIN_7, GPIO_PIN_RESET);
  });
  // Two entries for pin 8, three for each of pin 7's two changes, and none for the repeated set.
  const std::vector<std::string> expected = {"all8", "8+",  "7a+",  "all7",
                                             "7b+",  "7a-", "all7", "7b-"};
  EXPECT_EQ(heard, expected);
}

} // namespace
