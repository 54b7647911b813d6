// The core's debug unit on the bench (either core): DWT's cycle counter
// counts only once DEMCR.TRCENA and DWT_CTRL.CYCCNTENA are both set, the
// debug registers and the identification blocks read as the chip gives
// them, a system reset leaves them be; reserved offsets read 0 for a
// debugger and stay a loud stop for the firmware. And what the host core
// does where the image core restarts or names a stuck handler.
#include <gtest/gtest.h>

#include "bench_fixture.h"
#include "gpio.h"
#include "tim.h"

namespace {

using namespace testing_bench;

constexpr std::uint32_t kDhcsr = 0xE000EDF0U;
constexpr std::uint32_t kDemcr = 0xE000EDFCU;
constexpr std::uint32_t kAircr = 0xE000ED0CU;
constexpr std::uint32_t kDwtCtrl = 0xE0001000U;
constexpr std::uint32_t kCyccnt = 0xE0001004U;
constexpr std::uint32_t kFpCtrl = 0xE0002000U;
constexpr std::uint32_t kRomTable = 0xE00FF000U;
constexpr std::uint32_t kTrcena = 1U << 24;

std::uint32_t peek(sim::Bench &bench, std::uint32_t address) {
  std::uint32_t v = 0xDEADBEEFU;
  EXPECT_TRUE(bench.machine().peek(address, 4, v)) << std::hex << address;
  return v;
}

void write(sim::Bench &bench, std::uint32_t address, std::uint32_t value) {
  run_in_bench(bench, [&] { bench.machine().write(address, value, 4); });
}

std::uint32_t read(sim::Bench &bench, std::uint32_t address) {
  std::uint32_t v = 0;
  run_in_bench(bench, [&] { v = bench.machine().read(address, 4); });
  return v;
}

TEST(DebugUnit, CycleCounterCountsOnlyOnceBothEnablesAreSet) {
  sim::Bench bench;
  start_platform(bench);
  const std::uint64_t hz = bench.machine().core_hz();
  struct Step {
    const char *what;
    std::uint32_t demcr, dwt_ctrl;
    bool counts;
  };
  const Step steps[] = {
      {"neither", 0, 0, false},
      {"DWT_CTRL alone", 0, 1, false},
      {"TRCENA alone", kTrcena, 0, false},
      {"both", kTrcena, 1, true},
      {"TRCENA cleared again", 0, 1, false},
  };
  for (const Step &s : steps) {
    write(bench, kDemcr, s.demcr);
    write(bench, kDwtCtrl, s.dwt_ctrl);
    const std::uint32_t before = read(bench, kCyccnt);
    idle_for(bench, 2 * kMillisecond);
    const std::uint32_t after = read(bench, kCyccnt);
    if (s.counts) {
      // 2 ms at the core clock, give or take the reads' own cycles.
      const double expected = 2e-3 * static_cast<double>(hz);
      EXPECT_NEAR(after - before, expected, 16) << s.what;
    } else {
      EXPECT_EQ(after, before) << s.what;
    }
  }
  // Written, it counts on from there.
  write(bench, kDemcr, kTrcena);
  write(bench, kCyccnt, 0xFFFFFFF0U);
  idle_for(bench, 1 * kMillisecond);
  EXPECT_LT(read(bench, kCyccnt), 0x2000U) << "wraps at 32 bits";
}

TEST(DebugUnit, RegistersReadAsTheChipGivesThem) {
  sim::Bench bench;
  start_platform(bench);
  // No debugger: C_DEBUGEN clear for the firmware.
  EXPECT_EQ(read(bench, kDhcsr) & 1U, 0U);
  bench.chip.debug.set_debugger_attached(true);
  EXPECT_EQ(read(bench, kDhcsr), 1U) << "C_DEBUGEN, the core running";
  // The debugger reads it halted, its registers ready.
  EXPECT_EQ(peek(bench, kDhcsr), 0x00030001U);
  // Writes need the key; C_DEBUGEN is not the firmware's to clear.
  write(bench, kDhcsr, 0x00000008U);
  EXPECT_EQ(read(bench, kDhcsr), 1U);
  write(bench, kDhcsr, 0xA05F0008U);
  EXPECT_EQ(read(bench, kDhcsr), 9U) << "C_MASKINTS";
  struct Fixed {
    std::uint32_t address, value;
  };
  const Fixed fixed[] = {
      {kDwtCtrl, 0x40000000U},        // four comparators
      {kFpCtrl, 0x260U},              // six code, two literal comparators
      {kRomTable + 0x0, 0xFFF0F003U}, // SCS
      {kRomTable + 0x4, 0xFFF02003U}, // DWT
      {kRomTable + 0x8, 0xFFF03003U}, // FPB
      {kRomTable + 0x18, 0U},         // the end of the table
      {kRomTable + 0xFCC, 1U},        // MEMTYPE
      {kRomTable + 0xFF0, 0x0DU},     // CID0..CID3: 0xB105100D
      {kRomTable + 0xFF4, 0x10U},     // class 1: a ROM table
      {kRomTable + 0xFFC, 0xB1U},     //
      {kDwtCtrl + 0xFF4, 0xE0U},      // DWT and FPB: class 0xE
      {kDwtCtrl + 0xFE0, 0x02U},      // PID0
      {kFpCtrl + 0xFE0, 0x03U},       //
  };
  for (const Fixed &f : fixed) {
    EXPECT_EQ(peek(bench, f.address), f.value) << std::hex << f.address;
  }
}

TEST(DebugUnit, ASystemResetLeavesItBe) {
  sim::Bench bench;
  start_platform(bench);
  write(bench, kDemcr, kTrcena | 1U); // and VC_CORERESET
  write(bench, kDwtCtrl, 1U);
  write(bench, 0xE0001020U, 0x20000100U); // DWT_COMP0
  write(bench, 0xE000E010U, 7U);          // SysTick: reset by it
  idle_for(bench, 1 * kMillisecond);
  const std::uint32_t count = read(bench, kCyccnt);
  bench.machine().system_reset();
  EXPECT_EQ(peek(bench, kDemcr), kTrcena | 1U);
  EXPECT_TRUE(bench.chip.debug.catches_reset());
  EXPECT_EQ(peek(bench, 0xE0001020U), 0x20000100U);
  EXPECT_GE(read(bench, kCyccnt), count) << "the count goes on";
  EXPECT_EQ(peek(bench, 0xE000E010U) & 7U, 0U) << "SysTick is reset";
  // A power-on resets it.
  bench.power_up();
  EXPECT_EQ(peek(bench, kDemcr), 0U);
  EXPECT_EQ(peek(bench, kCyccnt), 0U);
}

// Outside the chip things go on: a held button stays held, and the motor,
// no longer driven once the pins and the PWM are reset, coasts.
TEST(SystemReset, TheChipLetsGoAndTheOutsideKeepsItsLevels) {
  sim::Bench bench;
  start_platform(bench);
  run_in_bench(bench, [] {
    MX_GPIO_Init();
    MX_TIM17_Init();
    htim17.Instance->CCR1 = 40;
    HAL_TIM_PWM_Start(&htim17, TIM_CHANNEL_1);
    SensMoteur(1);
  });
  bench.chip.gpioa.drive_input(0, true); // BP_UP held
  idle_for(bench, 100 * kMillisecond);
  ASSERT_EQ(bench.motor.direction(), 1);
  const double spinning = bench.motor.speed_counts();
  ASSERT_GT(spinning, 500.0);
  bench.machine().system_reset();
  EXPECT_EQ(bench.motor.direction(), 0) << "the direction lines let go";
  EXPECT_FALSE(bench.chip.tim17.running());
  EXPECT_FALSE(bench.chip.gpiob.level(9)) << "PWM pin released";
  EXPECT_EQ(bench.motor.drive().duty(), 0.0) << "the stage sees no PWM";
  EXPECT_TRUE(bench.chip.gpioa.level(0)) << "the button is still held";
  idle_for(bench, 300 * kMillisecond);
  // Open armature: only friction slows it, over seconds.
  EXPECT_LT(bench.motor.speed_counts(), spinning) << "coasting down";
}

TEST(DebugUnit, ReservedOffsetsReadZeroForTheDebuggerOnly) {
  sim::Bench bench;
  start_platform(bench);
  run_in_bench(bench, [] { __HAL_RCC_ADC12_CLK_ENABLE(); });
  struct Case {
    const char *what;
    std::uint32_t address;
  };
  const Case cases[] = {
      {"between ADC1's registers", ADC1_BASE + 0x1C},
      {"DWT past its comparators", kDwtCtrl + 0x100},
      {"inside the SCS", 0xE000E004U},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(peek(bench, c.address), 0U) << c.what;
    const auto r =
        bench.call([&] { (void)bench.machine().read(c.address, 4); });
    EXPECT_EQ(r.reason, sim::StopReason::BusError) << c.what;
  }
  // Where no block is, the debugger is told so.
  std::uint32_t v = 0;
  EXPECT_FALSE(bench.machine().peek(0x40009000U, 4, v));
}

// The host build cannot restart: a reset request ends the run, saying so.
TEST(HostCore, AResetRequestEndsTheRunWithItsReason) {
  sim::Bench bench;
  start_platform(bench);
  // A reset request that goes unheard leaves the firmware waiting for it.
  sim::Timer limit(bench.machine().scheduler(), [&] {
    bench.machine().stop(sim::StopReason::TimeLimit, "no reset came");
  });
  limit.arm_in(100 * kMillisecond);
  // Without the key, nothing happens.
  run_in_bench(bench, [] { SCB->AIRCR = SCB_AIRCR_SYSRESETREQ_Msk; });
  const auto r = bench.call([] { NVIC_SystemReset(); });
  EXPECT_EQ(r.reason, sim::StopReason::ResetRequest);
  EXPECT_NE(r.detail.find("SYSRESETREQ"), std::string::npos) << r.detail;
  EXPECT_NE(r.detail.find("cannot restart"), std::string::npos) << r.detail;
  EXPECT_STREQ(sim::stop_reason_name(r.reason), "reset-request");
}

__attribute__((noinline)) void wait_for_ever() {
  while ((SPI1->SR & SPI_SR_RXNE) == 0U) {
  }
}

// A handler that waits for ever is named once it has waited longer than
// any sound one; a handler that waits less is none.
TEST(HostCore, AHandlerThatNeverReturnsIsNamed) {
  for (bool returns : {true, false}) {
    sim::Bench bench;
    start_platform(bench);
    run_in_bench(bench, [] { __HAL_RCC_SPI1_CLK_ENABLE(); });
    static bool s_returns;
    s_returns = returns;
    sim::Machine &m = bench.machine();
    m.exceptions().override_vector(sim::kSysTickException, [] {
      if (s_returns) {
        // As long as a serial time-out: a second.
        const std::uint32_t start = HAL_GetTick();
        while (sim::Machine::current().now() < 1500 * kMillisecond) {
          (void)(SPI1->SR);
          sim::Machine::current().idle_until_next_event();
        }
        (void)start;
        return;
      }
      wait_for_ever();
    });
    const auto r = bench.call([&] {
      while (m.now() < 4 * kSecond) {
        m.wfi();
      }
    });
    if (returns) {
      EXPECT_EQ(r.reason, sim::StopReason::None) << r.detail;
    } else {
      EXPECT_EQ(r.reason, sim::StopReason::StuckHandler);
      EXPECT_EQ(r.detail.substr(0, 48),
                "stuck in SysTick_Handler for more than 2000 ms: ");
      EXPECT_NE(r.detail.find("wait_for_ever (test_debug_unit.cpp:"),
                std::string::npos)
          << r.detail;
      EXPECT_GT(r.end, 2 * kSecond);
      EXPECT_LT(r.end, 2 * kSecond + 10 * kMillisecond);
    }
  }
}

} // namespace
