// Clock tree, time base and the failures of the clock set-up.
#include "bench_fixture.h"

namespace {

using namespace testing_bench;

TEST(Clocks, AfterStartUp) {
  sim::Bench bench;
  const auto r = run_for(bench, 20 * kMillisecond);
  ASSERT_TRUE(r.ok()) << r.detail;
  EXPECT_EQ(SystemCoreClock, 8000000U);
  EXPECT_EQ(bench.chip.scs.systick_reload(), 7999U);
  EXPECT_EQ(
      bench.machine().exceptions().priority_byte(sim::kSysTickException) >> 4,
      15);
  EXPECT_EQ(uwTickPrio, 15U);
  EXPECT_EQ(bench.chip.rcc.sysclk_source(), 0U); // HSI
  EXPECT_TRUE(bench.chip.rcc.pll_locked());
  EXPECT_EQ(bench.chip.rcc.pll_hz(), 16000000U);
  EXPECT_EQ(bench.chip.rcc.adc12_hz(), 16000000U);
  EXPECT_EQ(bench.chip.rcc.i2c1_hz(), 8000000U);
  EXPECT_EQ(bench.chip.rcc.pclk1_hz(), 8000000U);
  EXPECT_EQ(bench.chip.rcc.pclk2_hz(), 8000000U);
  EXPECT_EQ(bench.chip.flash.latency(), 0U);
  EXPECT_TRUE(bench.chip.flash.prefetch());
  // Four pre-emption bits, no sub-priority.
  EXPECT_EQ(bench.machine().exceptions().prigroup(), 3U);
  // SystemInit granted the FPU, and nothing else.
  EXPECT_EQ(bench.chip.scs.cpacr(), 0x00F00000U);
  // One tick per millisecond.
  EXPECT_NEAR(static_cast<double>(uwTick), 20.0, 1.0);
}

TEST(Clocks, DelayWaitsOneTickMore) {
  sim::Bench bench;
  start_platform(bench);
  uint32_t ticks = 0;
  sim::Time elapsed = 0;
  const auto r = bench.call([&] {
    HAL_Delay(0); // align on a tick edge
    const uint32_t t0 = HAL_GetTick();
    const sim::Time w0 = bench.now();
    HAL_Delay(10);
    ticks = HAL_GetTick() - t0;
    elapsed = bench.now() - w0;
  });
  ASSERT_EQ(r.reason, sim::StopReason::None);
  EXPECT_EQ(ticks, 11U);
  EXPECT_GE(elapsed, 10 * kMillisecond);
  EXPECT_LE(elapsed, 11 * kMillisecond + 10 * kMicrosecond);
}

struct ClockFault {
  const char *what;
  void (*inject)(sim::Bench &);
};

class ClockFailure : public ::testing::TestWithParam<ClockFault> {};

// Names a case by its first field in test listings.
void PrintTo(const ClockFault &c, std::ostream *os) {
  *os << '"' << c.what << '"';
}

// Each clock call that fails stops the core in Error_Handler with
// interrupts masked, and nothing after it is configured.
TEST_P(ClockFailure, EndsInErrorHandler) {
  sim::Bench bench;
  GetParam().inject(bench);
  const auto r = run_for(bench, 50 * kMillisecond);
  EXPECT_EQ(r.reason, sim::StopReason::ErrorHandler)
      << GetParam().what << ": " << r.detail;
  EXPECT_TRUE(bench.machine().exceptions().primask());
  // The pin set-up never ran: no port clock, the pins as at reset.
  EXPECT_FALSE(bench.chip.rcc.ahb_enabled(RCC_AHBENR_IOPAEN));
  EXPECT_FALSE(bench.chip.rcc.ahb_enabled(RCC_AHBENR_IOPCEN));
  EXPECT_EQ(bench.chip.gpioc.mode(6), sim::GpioPort::Mode::Input);
}

INSTANTIATE_TEST_SUITE_P(
    EachClockCall, ClockFailure,
    ::testing::Values(ClockFault{"oscillator: the PLL never locks",
                                 [](sim::Bench &b) {
                                   b.chip.rcc.faults().pll_never_locks = true;
                                 }},
                      ClockFault{"clock: the HSI never reports ready",
                                 [](sim::Bench &b) {
                                   b.chip.rcc.faults().hsi_never_ready = true;
                                 }},
                      ClockFault{
                          "peripheral clocks: the selection does not stick",
                          [](sim::Bench &b) {
                            b.chip.rcc.faults().clock_selection_ignored = true;
                          }}),
    [](const ::testing::TestParamInfo<ClockFault> &info) {
      return std::string(info.index == 0   ? "OscConfig"
                         : info.index == 1 ? "ClockConfig"
                                           : "PeriphCLKConfig");
    });

TEST(Clocks, LatencyThatDoesNotStickFailsTheClockConfig) {
  sim::Bench bench;
  start_platform(bench);
  bench.chip.flash.faults().latency_writes_ignored = true;
  HAL_StatusTypeDef status = HAL_OK;
  const auto r = bench.call([&] {
    RCC_ClkInitTypeDef clk = {RCC_CLOCKTYPE_SYSCLK, RCC_SYSCLKSOURCE_HSI, 0, 0,
                              0};
    status = HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_1);
  });
  ASSERT_EQ(r.reason, sim::StopReason::None);
  EXPECT_EQ(status, HAL_ERROR);
}

// A block's clock enable and the AHB prescaler take effect at the access
// that follows the write, whatever else happens in between or not.
TEST(Clocks, EnablesAndPrescalerTakeEffectAtOnce) {
  constexpr uint32_t kHpreDiv2 = 8U << RCC_CFGR_HPRE_Pos; // 1000: SYSCLK / 2
  sim::Bench bench;
  start_platform(bench);
  uint32_t off = 1, on = 0;
  std::uint64_t hz_halved = 0, hz_back = 0;
  const auto r = bench.call([&] {
    CLEAR_BIT(RCC->APB1ENR, RCC_APB1ENR_USART2EN);
    USART2->RTOR = 0x12U; // ignored: no clock
    off = USART2->RTOR;
    SET_BIT(RCC->APB1ENR, RCC_APB1ENR_USART2EN);
    USART2->RTOR = 0x34U;
    on = USART2->RTOR;
    MODIFY_REG(RCC->CFGR, RCC_CFGR_HPRE, kHpreDiv2);
    hz_halved = sim::Machine::current().core_hz();
    CLEAR_BIT(RCC->CFGR, RCC_CFGR_HPRE);
    hz_back = sim::Machine::current().core_hz();
  });
  ASSERT_EQ(r.reason, sim::StopReason::None) << r.detail;
  EXPECT_EQ(off, 0U);
  EXPECT_EQ(on, 0x34U);
  EXPECT_EQ(hz_halved, 4000000U);
  EXPECT_EQ(hz_back, 8000000U);
}

} // namespace
