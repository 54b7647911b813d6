// The Cortex-M rules the firmware relies on: equal priorities never
// pre-empt, pending ones are served lowest number first, PRIMASK holds
// everything, SysTick never pre-empts a device handler.
#include <string>
#include <vector>

#include "bench_fixture.h"

namespace {

using namespace testing_bench;

std::vector<std::string> g_log;
int g_nested_irq = -1; // pended from inside the first handler

// One register read: a point where the core may take an interrupt.
void access() {
  const uint32_t v = SysTick->VAL;
  (void)v;
}

void log_and_maybe_pend(const char *name) {
  g_log.push_back(std::string("enter ") + name);
  if (g_nested_irq >= 0) {
    const int irq = g_nested_irq;
    g_nested_irq = -1;
    NVIC_SetPendingIRQ(irq);
    // A few accesses give the core every chance to take it.
    for (int i = 0; i < 4; ++i) {
      access();
    }
  }
  g_log.push_back(std::string("leave ") + name);
}

void irq_a() {
  log_and_maybe_pend("A");
}
void irq_b() {
  log_and_maybe_pend("B");
}
void irq_c() {
  log_and_maybe_pend("C");
}
void systick() {
  log_and_maybe_pend("SysTick");
}

// Spare device interrupts the firmware does not use.
constexpr int kIrqA = 40, kIrqB = 41, kIrqC = 55;

struct Case {
  const char *what;
  int prio_a, prio_b, prio_c;
  std::vector<int> pend;        // pended together, interrupts masked
  int nested;                   // pended from inside the first handler
  std::vector<std::string> log; // expected
};

class InterruptRules : public ::testing::TestWithParam<Case> {};

// Names a case by its first field in test listings.
void PrintTo(const Case &c, std::ostream *os) {
  *os << '"' << c.what << '"';
}

TEST_P(InterruptRules, ServeInTheRightOrder) {
  const Case &c = GetParam();
  sim::Bench bench;
  start_platform(bench); // SysTick runs, so its counter changes on every read
  auto &ex = bench.machine().exceptions();
  ex.override_vector(16 + kIrqA, irq_a);
  ex.override_vector(16 + kIrqB, irq_b);
  ex.override_vector(16 + kIrqC, irq_c);
  g_log.clear();
  g_nested_irq = c.nested;
  const auto r = bench.call([&] {
    HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
    HAL_NVIC_SetPriority(static_cast<IRQn_Type>(kIrqA), c.prio_a, 0);
    HAL_NVIC_SetPriority(static_cast<IRQn_Type>(kIrqB), c.prio_b, 0);
    HAL_NVIC_SetPriority(static_cast<IRQn_Type>(kIrqC), c.prio_c, 0);
    __disable_irq();
    for (int irq : c.pend) {
      NVIC_EnableIRQ(irq);
      NVIC_SetPendingIRQ(irq);
    }
    NVIC_EnableIRQ(kIrqA);
    NVIC_EnableIRQ(kIrqB);
    NVIC_EnableIRQ(kIrqC);
    for (int i = 0; i < 4; ++i) {
      access(); // masked: nothing may be taken here
    }
    g_log.push_back("unmask");
    __enable_irq();
    for (int i = 0; i < 4; ++i) {
      access();
    }
  });
  EXPECT_EQ(r.reason, sim::StopReason::None) << r.detail;
  EXPECT_EQ(g_log, c.log) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, InterruptRules,
    ::testing::Values(
        Case{"equal priorities: lowest number first, no pre-emption",
             0,
             0,
             0,
             {kIrqC, kIrqA},
             kIrqB,
             {"unmask", "enter A", "leave A", "enter B", "leave B", "enter C",
              "leave C"}},
        Case{"higher priority pre-empts a lower one",
             5,
             2,
             5,
             {kIrqA},
             kIrqB,
             {"unmask", "enter A", "enter B", "leave B", "leave A"}},
        Case{"lower priority waits for the running handler",
             2,
             5,
             5,
             {kIrqA},
             kIrqB,
             {"unmask", "enter A", "leave A", "enter B", "leave B"}},
        Case{"priority decides before the number",
             3,
             3,
             1,
             {kIrqA, kIrqC},
             -1,
             {"unmask", "enter C", "leave C", "enter A", "leave A"}}),
    [](const ::testing::TestParamInfo<Case> &info) {
      return "case" + std::to_string(info.index);
    });

// An interrupt left pending while it cannot be taken is taken at the first
// access after whatever frees it: its enable, its priority, the mask.
TEST(InterruptRules, PendingOneIsTakenAsSoonAsItMayBe) {
  sim::Bench bench;
  start_platform(bench);
  auto &ex = bench.machine().exceptions();
  ex.override_vector(16 + kIrqA, irq_a);
  ex.override_vector(16 + kIrqB, irq_b);
  g_log.clear();
  g_nested_irq = -1;
  const auto r = bench.call([&] {
    HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
    NVIC_SetPendingIRQ(kIrqA); // not enabled yet
    access();
    access();
    g_log.push_back("enable");
    NVIC_EnableIRQ(kIrqA);
    access();
    g_log.push_back("after");
    // B pending at the priority of the handler that runs: it waits for it.
    HAL_NVIC_SetPriority(static_cast<IRQn_Type>(kIrqB), 3, 0);
    NVIC_EnableIRQ(kIrqB);
    __disable_irq();
    NVIC_SetPendingIRQ(kIrqB);
    access();
    access();
    g_log.push_back("unmask");
    __enable_irq();
    access();
  });
  EXPECT_EQ(r.reason, sim::StopReason::None) << r.detail;
  const std::vector<std::string> expected = {
      "enable", "enter A", "leave A", "after", "unmask", "enter B", "leave B"};
  EXPECT_EQ(g_log, expected);
}

TEST(InterruptRules, SysTickNeverPreemptsADeviceHandler) {
  sim::Bench bench;
  start_platform(bench); // SysTick at priority 15, running
  auto &ex = bench.machine().exceptions();
  ex.override_vector(sim::kSysTickException, systick);
  ex.override_vector(16 + kIrqA, [] {
    g_log.push_back("enter A");
    // 3 ms inside the handler: SysTick comes due three times.
    const sim::Time until = sim::Machine::current().now() + 3 * kMillisecond;
    while (sim::Machine::current().now() < until) {
      access();
    }
    g_log.push_back("leave A");
  });
  g_log.clear();
  g_nested_irq = -1;
  const auto r = bench.call([&] {
    HAL_NVIC_SetPriority(static_cast<IRQn_Type>(kIrqA), 0, 0);
    NVIC_EnableIRQ(kIrqA);
    NVIC_SetPendingIRQ(kIrqA);
    access();
  });
  EXPECT_EQ(r.reason, sim::StopReason::None);
  ASSERT_GE(g_log.size(), 3U);
  EXPECT_EQ(g_log[0], "enter A");
  EXPECT_EQ(g_log[1], "leave A");
  // Pending SysTicks collapse into one, served after the handler.
  EXPECT_EQ(g_log[2], "enter SysTick");
}

TEST(InterruptRules, MaskedCoreSpinningIsErrorHandler) {
  sim::Bench bench;
  start_platform(bench);
  const auto r = bench.call([] { Error_Handler(); });
  EXPECT_EQ(r.reason, sim::StopReason::ErrorHandler);
  EXPECT_TRUE(bench.machine().exceptions().primask());
}

TEST(InterruptRules, UnhandledInterruptEndsInTheDefaultHandler) {
  sim::Bench bench;
  start_platform(bench);
  const auto r = bench.call([] {
    NVIC_EnableIRQ(kIrqA);
    NVIC_SetPendingIRQ(kIrqA);
    access();
  });
  EXPECT_EQ(r.reason, sim::StopReason::DefaultHandler) << r.detail;
}

TEST(InterruptRules, NmiEndsInItsFaultHandler) {
  sim::Bench bench;
  start_platform(bench);
  const auto r = bench.call([] {
    SCB->ICSR = SCB_ICSR_NMIPENDSET_Msk;
    access();
  });
  EXPECT_EQ(r.reason, sim::StopReason::FaultHandler) << r.detail;
}

TEST(InterruptRules, UnknownRegisterFailsLoudly) {
  sim::Bench bench;
  start_platform(bench);
  const auto r = bench.call([] {
    const uint32_t v = *reinterpret_cast<dev_reg32 *>(
        devsim::host_address(FLASH_R_BASE + 0x3F0U));
    (void)v;
  });
  EXPECT_EQ(r.reason, sim::StopReason::BusError) << r.detail;
}

} // namespace
