// A run whose firmware spins with interrupts masked ends, past a few
// milliseconds, with a reason naming where it spins; the firmware's own
// masked sections, a stalled expander frame included, stay under it.
#include <gtest/gtest.h>

#include "bench_fixture.h"
#include "gpio.h"
#include "spi.h"

namespace {

using namespace testing_bench;

// Never true on an SPI that has sent nothing: a flag not waited for right.
__attribute__((noinline)) void spin_on_receive() {
  while ((SPI1->SR & SPI_SR_RXNE) == 0U) {
  }
}

TEST(MaskedSpin, EndsTheRunNamingTheFunctionAndLine) {
  for (bool in_handler : {false, true}) {
    sim::Bench bench;
    start_platform(bench);
    run_in_bench(bench, [] {
      MX_GPIO_Init();
      MX_SPI1_Init();
    });
    const auto r = bench.call([&] {
      __disable_irq();
      if (in_handler) {
        // The handler masks them itself.
        bench.machine().exceptions().override_vector(16 + TIM7_DAC2_IRQn, [] {
          __disable_irq();
          spin_on_receive();
        });
        __enable_irq();
        bench.machine().exceptions().set_enabled(TIM7_DAC2_IRQn, true);
        bench.machine().exceptions().set_pending(16 + TIM7_DAC2_IRQn);
        bench.machine().spend(bench.machine().core_cycles(1));
      } else {
        spin_on_receive();
      }
    });
    EXPECT_EQ(r.reason, sim::StopReason::MaskedSpin) << r.detail;
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.detail.find("spin_on_receive (test_masked_spin.cpp:16)"),
              std::string::npos)
        << r.detail;
    EXPECT_LT(r.end, 10 * kMillisecond) << "within a few ms of bench time";
  }
}

// The firmware's longest masked section, an LED write on a bus that never
// clocks, ends by its time-out before the bench would call it a hang.
TEST(MaskedSpin, StalledExpanderFrameIsNoHang) {
  sim::Bench bench;
  start_platform(bench);
  run_in_bench(bench, [] {
    MX_GPIO_Init();
    MX_SPI1_Init();
  });
  bench.chip.spi1.set_clock_stalled(true);
  run_in_bench(bench, [] {
    for (int i = 0; i < 5; ++i) {
      mcp23s08_write(0x0FU);
    }
  });
}

} // namespace
