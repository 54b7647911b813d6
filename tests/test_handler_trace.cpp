// Handlers on the waveform timeline: one signal per exception the run
// takes, high while its handler runs, and the names they go by.
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unistd.h>

#include "bench_fixture.h"
#include "core/exception_names.h"
#include "vcd_reader.h"

namespace {

using namespace testing_bench;
using testing_vcd::high_spans;
using testing_vcd::read_vcd;

// The process id keeps test processes running at the same time from writing the same file. Each
// test removes its file on its last line, so a failed ASSERT leaves the trace behind.
std::string temp_path(const char *name) {
  return std::string(VELTRANO_BINARY_DIR) + "/" + name + "-" +
         std::to_string(::getpid()) + ".vcd";
}

TEST(ExceptionNames, FollowTheDeviceHeaderEnumeration) {
  std::ifstream in(std::string(VELTRANO_SOURCE_DIR) +
                   "/Drivers/CMSIS/Device/Include/stm32f334x8_regs.h");
  ASSERT_TRUE(in);
  std::string line;
  int seen = 0;
  while (std::getline(in, line)) {
    // "  NAME_IRQn = N,"
    const std::size_t suffix = line.find("_IRQn = ");
    if (suffix != std::string::npos && line.find(',') != std::string::npos) {
      const std::size_t first = line.find_first_not_of(' ');
      // The marker "_IRQn = " is 8 characters long and stoi stops at the comma. Core exceptions
      // have negative numbers in CMSIS, so -1 for SysTick gives 16 - 1 = 15, while 28 gives 44.
      const int e = 16 + std::stoi(line.substr(suffix + 8));
      std::string name = line.substr(first, suffix - first);
      // The core exceptions go by their handlers' names.
      const std::map<std::string, std::string> core = {
          {"NonMaskableInt", "NMI"},
          {"MemoryManagement", "MemManage"},
          {"SVCall", "SVCall"}};
      if (auto it = core.find(name); it != core.end()) {
        name = it->second;
      }
      EXPECT_EQ(sim::exception_name(e), name) << "exception " << e;
      ++seen;
    }
  }
  // Without this floor the test would pass with nothing compared if the header's layout stopped
  // matching the search above.
  EXPECT_GT(seen, 50);
  // The fallback for a device interrupt carries the IRQ number (30, not 46), while the one for a
  // core exception carries the exception number itself.
  EXPECT_EQ(sim::exception_name(16 + 30), "IRQ30"); // no vector of its own
  EXPECT_EQ(sim::exception_name(7), "Exception7");
}

TEST(VcdTrace, SignalsMayAppearDuringTheRun) {
  const std::string path = temp_path("late-signal");
  {
    sim::VcdTrace vcd;
    const int a = vcd.add_signal("pins", "a", 1);
    ASSERT_TRUE(vcd.open(path));
    vcd.change(a, 1, 10);
    // Added after open() and after a change at time 10, so the signal is declared once the trace
    // is already under way.
    const int b = vcd.add_signal("handlers", "b", 1);
    vcd.change(b, 1, 20);
    vcd.change(b, 0, 30);
    vcd.close(40);
  }
  const auto trace = read_vcd(path);
  ASSERT_EQ(trace.count("handlers.b"), 1U);
  const auto &b = trace.at("handlers.b");
  ASSERT_EQ(b.size(), 3U);
  EXPECT_EQ(b[0].time, 0U); // its initial value, with everyone's
  EXPECT_EQ(b[0].value, "0");
  EXPECT_EQ(high_spans(b),
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{20, 30}}));
  EXPECT_EQ(high_spans(trace.at("pins.a")).size(), 0U); // still high at end
  std::remove(path.c_str());
}

TEST(HandlerTrace, AStepTestShowsItsHandlersAndOnlyThose) {
  const std::string path = temp_path("step-handlers");
  sim::Bench bench;
  ASSERT_TRUE(bench.open_vcd(path));
  const auto r = run_for(bench, 0,
                         "wait 700ms; press up; wait 100ms; press up; "
                         "until state=3 timeout 2s; wait 10ms");
  ASSERT_TRUE(r.ok()) << r.detail;
  const auto trace = read_vcd(path);
  std::set<std::string> handlers;
  for (const auto &[name, changes] : trace) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test; the prefix is 9 characters, hence substr(9).
    if (name.rfind("handlers.", 0) == 0) {
      handlers.insert(name.substr(9));
    }
  }
  EXPECT_EQ(handlers, (std::set<std::string>{"SysTick", "TIM2", "DMA1_Channel1",
                                             "EXTI0"}));
  auto &ex = bench.machine().exceptions();
  const std::pair<const char *, int> counted[] = {
      {"SysTick", sim::kSysTickException},
      {"TIM2", 16 + 28},
      {"DMA1_Channel1", 16 + 11},
      {"EXTI0", 16 + 6}};
  for (const auto &[name, e] : counted) {
    const auto spans = high_spans(trace.at(std::string("handlers.") + name));
    // One closed pulse per exception taken: a missed edge, or two runs merged into one pulse,
    // would break the equality.
    EXPECT_EQ(spans.size(), ex.taken(e)) << name;
    for (const auto &[rise, fall] : spans) {
      ASSERT_LT(rise, fall) << name; // a handler takes bench time
    }
  }
  std::remove(path.c_str());
}

// Register reads: points where the core may take an interrupt.
void spin_a_little() {
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t v = SysTick->VAL;
    (void)v;
  }
}

constexpr int kOuter = 40, kInner = 41; // spare device interrupts

TEST(HandlerTrace, ANestedHandlerRunsInsideTheOneItPreempts) {
  const std::string path = temp_path("nested-handlers");
  sim::Bench bench;
  ASSERT_TRUE(bench.open_vcd(path));
  start_platform(bench);
  auto &ex = bench.machine().exceptions();
  // The register reads on both sides of the pend give the outer handler bench time before and
  // after the inner one, which the strict comparisons at the end depend on.
  ex.override_vector(16 + kOuter, [] {
    spin_a_little();
    NVIC_SetPendingIRQ(kInner);
    spin_a_little();
  });
  ex.override_vector(16 + kInner, spin_a_little);
  run_in_bench(bench, [] {
    // A lower number is more urgent, so 2 preempts 5. With equal priorities the inner handler
    // would wait for the outer one to return.
    HAL_NVIC_SetPriority(static_cast<IRQn_Type>(kOuter), 5, 0);
    HAL_NVIC_SetPriority(static_cast<IRQn_Type>(kInner), 2, 0);
    NVIC_EnableIRQ(kOuter);
    NVIC_EnableIRQ(kInner);
    // Pended last, once both priorities and enables are set; the reads that follow give the core
    // points at which to take it.
    NVIC_SetPendingIRQ(kOuter);
    spin_a_little();
  });
  bench.vcd.close(bench.now());
  const auto trace = read_vcd(path);
  const auto outer =
      high_spans(trace.at("handlers." + sim::exception_name(16 + kOuter)));
  const auto inner =
      high_spans(trace.at("handlers." + sim::exception_name(16 + kInner)));
  ASSERT_EQ(outer.size(), 1U);
  ASSERT_EQ(inner.size(), 1U);
  EXPECT_LT(outer[0].first, inner[0].first);
  EXPECT_LT(inner[0].second, outer[0].second);
  std::remove(path.c_str());
}

// Each edge at the bench time of its entry or return, handlers nested or
// not: the rise where the core starts stacking (its entry's cycles before
// the handler's first instruction), the fall once it has unstacked (its
// return's cycles after the last). Two handlers taken back to back, and one
// nested in another.
// What each handler's body saw of the bench's clock: its first and last
// instants, per interrupt number.
struct BodyTimes {
  std::uint64_t first = 0, last = 0;
};
sim::Bench *g_timed_bench = nullptr;
std::map<int, std::vector<BodyTimes>> g_bodies;

void timed(int irq, void (*work)()) {
  BodyTimes b;
  b.first = g_timed_bench->now();
  work();
  b.last = g_timed_bench->now();
  g_bodies[irq].push_back(b);
}

constexpr int kThird = 42;

TEST(HandlerTrace, EdgesAreAtTheEntryAndReturnTimes) {
  const std::string path = temp_path("handler-times");
  sim::Bench bench;
  ASSERT_TRUE(bench.open_vcd(path));
  start_platform(bench);
  g_timed_bench = &bench;
  g_bodies.clear();
  auto &ex = bench.machine().exceptions();
  ex.override_vector(16 + kOuter, [] {
    timed(kOuter, [] {
      spin_a_little();
      NVIC_SetPendingIRQ(kInner);
      spin_a_little();
    });
  });
  ex.override_vector(16 + kInner, [] { timed(kInner, spin_a_little); });
  ex.override_vector(16 + kThird, [] { timed(kThird, spin_a_little); });
  run_in_bench(bench, [] {
    HAL_NVIC_SetPriority(static_cast<IRQn_Type>(kOuter), 5, 0);
    HAL_NVIC_SetPriority(static_cast<IRQn_Type>(kInner), 2, 0);
    HAL_NVIC_SetPriority(static_cast<IRQn_Type>(kThird), 5, 0);
    NVIC_EnableIRQ(kOuter);
    NVIC_EnableIRQ(kInner);
    NVIC_EnableIRQ(kThird);
    spin_a_little();
    // Two at once: the lower number first, the other as soon as it returns.
    NVIC_SetPendingIRQ(kThird);
    NVIC_SetPendingIRQ(kOuter);
    spin_a_little();
    spin_a_little();
    NVIC_SetPendingIRQ(kThird);
    spin_a_little();
  });
  bench.vcd.close(bench.now());
  const auto trace = read_vcd(path);
  const std::uint64_t entry =
      bench.machine().core_cycles(sim::ExceptionModel::kEntryCycles);
  const std::uint64_t exit =
      bench.machine().core_cycles(sim::ExceptionModel::kExitCycles);
  ASSERT_GT(entry, 0U);
  for (const int irq : {kOuter, kInner, kThird}) {
    const auto spans =
        high_spans(trace.at("handlers." + sim::exception_name(16 + irq)));
    const auto &ran = g_bodies[irq];
    ASSERT_EQ(spans.size(), ran.size()) << irq;
    ASSERT_EQ(ran.size(), irq == kThird ? 2U : 1U) << irq;
    for (std::size_t i = 0; i < ran.size(); ++i) {
      EXPECT_EQ(spans[i].first, ran[i].first - entry) << irq << " entry " << i;
      EXPECT_EQ(spans[i].second, ran[i].last + exit) << irq << " return " << i;
    }
  }
  std::remove(path.c_str());
}

} // namespace
