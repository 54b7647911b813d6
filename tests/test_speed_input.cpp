// The speed input: ADC1 on PC0, one conversion per start, DMA1 channel 1.
#include <functional>

#include "adc.h"
#include "bench_fixture.h"
#include "dma.h"
#include "gpio.h"

namespace {

using namespace testing_bench;

constexpr int kDma1 = 16 + 11;
constexpr int kAdc = 16 + 18;

uint16_t g_buffer[4];

void start_speed_input(sim::Bench &bench, double volts) {
  start_platform(bench);
  bench.chip.adc1.connect_input(6, [volts] { return volts; });
  const auto r = bench.call([] {
    MX_GPIO_Init();
    MX_DMA_Init();
    MX_ADC1_Init();
  });
  ASSERT_EQ(r.reason, sim::StopReason::None) << r.detail;
  for (uint16_t &b : g_buffer) {
    b = 0xBEEF;
  }
}

TEST(SpeedInput, AfterInitialisation) {
  sim::Bench bench;
  start_speed_input(bench, 0.0);
  EXPECT_EQ(hadc1.DMA_Handle, &hdma_adc1);
  EXPECT_EQ(hdma_adc1.Parent, &hadc1);
  EXPECT_EQ(hdma_adc1.State, HAL_DMA_STATE_READY);
  EXPECT_EQ(hadc1.State, HAL_ADC_STATE_READY);
  EXPECT_EQ(bench.chip.gpioc.mode(0), sim::GpioPort::Mode::Analog);
  // The converter stays off until the first start.
  EXPECT_FALSE(bench.chip.adc1.enabled());
  auto &ex = bench.machine().exceptions();
  for (int e : {kDma1, kAdc}) {
    EXPECT_TRUE(ex.enabled(e)) << e;
    EXPECT_EQ(ex.priority_byte(e), 0) << e;
  }
}

struct CodeRow {
  double volts;
  uint16_t code;
};

class Conversion : public ::testing::TestWithParam<CodeRow> {};

// Names a case by its first field in test listings.
void PrintTo(const CodeRow &c, std::ostream *os) {
  *os << "volts " << c.volts;
}

// Through the whole path: start, conversion, DMA into the element named.
TEST_P(Conversion, GivesTheCodeOfTheVoltage) {
  sim::Bench bench;
  start_speed_input(bench, GetParam().volts);
  run_in_bench(bench, [] {
    EXPECT_EQ(HAL_ADC_Start_DMA(&hadc1, (uint32_t *)&g_buffer[1], 1), HAL_OK);
  });
  idle_for(bench, 10 * kMicrosecond);
  EXPECT_EQ(g_buffer[1], GetParam().code);
  EXPECT_EQ(g_buffer[0], 0xBEEF);
  EXPECT_EQ(g_buffer[2], 0xBEEF);
  EXPECT_EQ(bench.machine().exceptions().taken(kDma1), 1U);
  EXPECT_EQ(hdma_adc1.State, HAL_DMA_STATE_READY);
}

INSTANTIATE_TEST_SUITE_P(Table, Conversion,
                         ::testing::Values(CodeRow{-0.2, 0}, CodeRow{0.0, 0},
                                           CodeRow{1.65, 2048},
                                           CodeRow{3.2996, 4095},
                                           CodeRow{3.3, 4095},
                                           CodeRow{5.0, 4095}));

// The first start enables the converter and waits for it; later ones take
// only the 0.875 us conversion.
TEST(SpeedInput, FirstStartIsOnlyAFewMicrosecondsLater) {
  sim::Bench bench;
  start_speed_input(bench, 1.0);
  std::vector<sim::Time> written;
  bench.chip.dma1.on_transfer([&](int, const volatile void *, std::uint32_t) {
    written.push_back(bench.now());
  });
  std::vector<sim::Time> started;
  for (int k = 0; k < 3; ++k) {
    run_in_bench(bench, [&] {
      started.push_back(bench.now());
      HAL_ADC_Start_DMA(&hadc1, (uint32_t *)&g_buffer[0], 1);
    });
    idle_for(bench, 100 * kMicrosecond);
  }
  ASSERT_EQ(written.size(), 3U);
  EXPECT_LT(written[0] - started[0], 10 * kMicrosecond);
  for (int k = 1; k < 3; ++k) {
    EXPECT_LT(written[k] - started[k], written[0] - started[0]);
    EXPECT_LT(written[k] - started[k], 5 * kMicrosecond);
  }
  EXPECT_EQ(bench.chip.adc1.conversions(), 3U);
}

TEST(SpeedInput, StartWhileConvertingIsRefused) {
  sim::Bench bench;
  start_speed_input(bench, 1.0);
  run_in_bench(bench, [] {
    EXPECT_EQ(HAL_ADC_Start_DMA(&hadc1, (uint32_t *)&g_buffer[0], 1), HAL_OK);
    EXPECT_EQ(HAL_ADC_Start_DMA(&hadc1, (uint32_t *)&g_buffer[1], 1), HAL_BUSY);
  });
  idle_for(bench, 10 * kMicrosecond);
  EXPECT_NE(g_buffer[0], 0xBEEF);
  EXPECT_EQ(g_buffer[1], 0xBEEF);
  EXPECT_EQ(bench.chip.adc1.conversions(), 1U);
}

// With the channel still busy (its interrupt not yet served), a start
// converts but nothing collects the result. The HAL's next start clears the
// stale flag; a conversion started behind its back overruns, which the
// converter's interrupt records in the handle.
TEST(SpeedInput, UncollectedResultIsAnOverrunRecordedInTheHandle) {
  sim::Bench bench;
  start_speed_input(bench, 1.0);
  run_in_bench(bench, [] {
    __disable_irq();
    HAL_ADC_Start_DMA(&hadc1, (uint32_t *)&g_buffer[0], 1);
  });
  idle_for(bench, 10 * kMicrosecond);
  EXPECT_EQ(hdma_adc1.State, HAL_DMA_STATE_BUSY);
  EXPECT_EQ(hdma_adc1.Lock, HAL_LOCKED);
  run_in_bench(bench,
               [] { HAL_ADC_Start_DMA(&hadc1, (uint32_t *)&g_buffer[1], 1); });
  idle_for(bench, 10 * kMicrosecond);
  run_in_bench(bench, [] {
    const uint32_t cr = ADC1->CR;
    ADC1->CR = cr | ADC_CR_ADSTART;
  });
  idle_for(bench, 10 * kMicrosecond);
  run_in_bench(bench, [] { __enable_irq(); });
  idle_for(bench, 10 * kMicrosecond);
  EXPECT_NE(g_buffer[0], 0xBEEF);
  EXPECT_EQ(g_buffer[1], 0xBEEF);
  EXPECT_EQ(g_buffer[2], 0xBEEF);
  EXPECT_EQ(bench.chip.adc1.overruns(), 1U);
  EXPECT_EQ(bench.machine().exceptions().taken(kDma1), 1U);
  EXPECT_EQ(bench.machine().exceptions().taken(kAdc), 1U);
  EXPECT_NE(hadc1.ErrorCode & HAL_ADC_ERROR_OVR, 0U);
  EXPECT_EQ(hdma_adc1.State, HAL_DMA_STATE_READY);
}

// A converter that never reports ready: the start gives up after its
// time-out and says so.
TEST(SpeedInput, ConverterNeverReadyTimesOut) {
  sim::Bench bench;
  start_speed_input(bench, 1.0);
  bench.chip.adc1.faults().never_ready = true;
  HAL_StatusTypeDef status = HAL_OK;
  run_in_bench(bench, [&] {
    status = HAL_ADC_Start_DMA(&hadc1, (uint32_t *)&g_buffer[0], 1);
  });
  EXPECT_EQ(status, HAL_ERROR);
  EXPECT_NE(hadc1.State & HAL_ADC_STATE_ERROR_INTERNAL, 0U);
  EXPECT_EQ(g_buffer[0], 0xBEEF);
}

// A failed transfer still enters the channel handler once, is recorded in
// the converter's handle and leaves the channel ready for the next start.
TEST(SpeedInput, TransferErrorIsRecordedAndTheNextStartWorks) {
  sim::Bench bench;
  start_speed_input(bench, 1.0);
  bench.chip.dma1.faults().transfer_error = true;
  run_in_bench(bench,
               [] { HAL_ADC_Start_DMA(&hadc1, (uint32_t *)&g_buffer[0], 1); });
  idle_for(bench, 10 * kMicrosecond);
  EXPECT_EQ(g_buffer[0], 0xBEEF);
  EXPECT_EQ(bench.machine().exceptions().taken(kDma1), 1U);
  EXPECT_NE(hadc1.ErrorCode & HAL_ADC_ERROR_DMA, 0U);
  EXPECT_EQ(hdma_adc1.ErrorCode, HAL_DMA_ERROR_TE);
  EXPECT_EQ(hdma_adc1.State, HAL_DMA_STATE_READY);
  bench.chip.dma1.faults().transfer_error = false;
  run_in_bench(bench,
               [] { HAL_ADC_Start_DMA(&hadc1, (uint32_t *)&g_buffer[1], 1); });
  idle_for(bench, 10 * kMicrosecond);
  EXPECT_EQ(g_buffer[1], sim::Adc::code_of(1.0));
  EXPECT_EQ(bench.machine().exceptions().taken(kDma1), 2U);
}

TEST(SpeedInput, CodesOfVoltages) {
  EXPECT_EQ(sim::Adc::code_of(0.0), 0U);
  EXPECT_EQ(sim::Adc::code_of(-1.0), 0U);
  EXPECT_EQ(sim::Adc::code_of(sim::Adc::kVref), 4095U);
  EXPECT_EQ(sim::Adc::code_of(100.0), 4095U);
  for (double v = 0; v < 4.0; v += 0.01) {
    EXPECT_LT(sim::Adc::code_of(v), 4096U);
  }
}

} // namespace
