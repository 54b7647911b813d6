// The HAL's time-outs on a peripheral that never completes: they expire on
// the core clock wherever the call is made (thread mode, interrupts masked,
// inside a device handler, where the millisecond tick stands still), at the
// tick each transfer's rule names, and the next transfer goes through once
// the peripheral answers again.
#include <gtest/gtest.h>

#include "bench_fixture.h"
#include "gpio.h"
#include "spi.h"
#include "usart.h"

namespace {

using namespace testing_bench;

enum class Where { Thread, Masked, Handler };
enum class Link { Serial, Spi };

struct TimeoutCase {
  const char *what;
  Link link;
  Where where;
  uint32_t timeout_ms;
};

void PrintTo(const TimeoutCase &c, std::ostream *os) {
  *os << c.what;
}

constexpr int kTestIrq = TIM7_DAC2_IRQn; // unused by the firmware

struct CallLog {
  Link link = Link::Serial;
  uint32_t timeout = 0;
  HAL_StatusTypeDef status = HAL_OK;
  sim::Time spent = 0;
  uint32_t primask_after = 0;
  sim::Bench *bench = nullptr;
};
CallLog g_call;

const uint8_t kFrame[3] = {0x40U, 0x09U, 0x5AU};
const uint8_t kText[] = "piece\n\r";

HAL_StatusTypeDef transfer(Link link, uint32_t timeout) {
  if (link == Link::Spi) {
    return HAL_SPI_Transmit(&hspi1, kFrame, 3U, timeout);
  }
  return HAL_UART_Transmit(&huart2, kText, sizeof kText - 1U, timeout);
}

void timed_call() {
  const sim::Time t0 = g_call.bench->now();
  g_call.status = transfer(g_call.link, g_call.timeout);
  g_call.spent = g_call.bench->now() - t0;
  g_call.primask_after = __get_PRIMASK();
}

void start_links(sim::Bench &bench) {
  start_platform(bench);
  run_in_bench(bench, [] {
    MX_GPIO_Init();
    MX_SPI1_Init();
    MX_USART2_UART_Init();
  });
  bench.machine().exceptions().override_vector(sim::exception_of(kTestIrq),
                                               &timed_call);
  bench.machine().exceptions().set_enabled(kTestIrq, true);
  bench.machine().exceptions().set_priority_byte(sim::exception_of(kTestIrq),
                                                 0);
}

void stall(sim::Bench &bench, Link link, bool on) {
  if (link == Link::Spi) {
    bench.chip.spi1.set_clock_stalled(on);
  } else {
    bench.chip.usart2.set_stalled(on);
  }
}

// The call made where the case says, starting `phase` into a tick period.
void call_at(sim::Bench &bench, const TimeoutCase &c, sim::Time phase) {
  g_call = CallLog{c.link, c.timeout_ms, HAL_OK, 0, 0, &bench};
  // The masked cases wait longer than the bench lets a masked section run.
  bench.machine().set_masked_limit(c.timeout_ms * kMillisecond +
                                   2 * kMillisecond);
  idle_for(bench, phase);
  run_in_bench(bench, [&] {
    switch (c.where) {
    case Where::Thread:
      timed_call();
      break;
    case Where::Masked:
      __disable_irq();
      timed_call();
      __enable_irq();
      break;
    case Where::Handler:
      bench.machine().exceptions().set_pending(sim::exception_of(kTestIrq));
      bench.machine().spend(bench.machine().core_cycles(1));
      break;
    }
  });
}

class StalledTransfer : public ::testing::TestWithParam<TimeoutCase> {};

// Swept over the phase of the tick: the serial link waits more than its
// time-out in whole ticks (it ends at the tick after the one that makes it
// up), the SPI until the tick that makes it up.
TEST_P(StalledTransfer, TimesOutAtItsTickWhereverItIsCalled) {
  const TimeoutCase &c = GetParam();
  constexpr int kPhases = 8;
  for (int p = 0; p < kPhases; ++p) {
    sim::Bench bench;
    start_links(bench);
    stall(bench, c.link, true);
    call_at(bench, c,
            static_cast<sim::Time>(p) * kMillisecond / kPhases +
                37 * kMicrosecond);
    ASSERT_EQ(g_call.status, HAL_TIMEOUT) << "phase " << p;
    const sim::Time t = c.timeout_ms * kMillisecond;
    const sim::Time slack = 20 * kMicrosecond;
    if (c.link == Link::Serial) {
      EXPECT_GT(g_call.spent, t) << "phase " << p;
      EXPECT_LE(g_call.spent, t + kMillisecond + slack) << "phase " << p;
    } else {
      EXPECT_GT(g_call.spent, t - kMillisecond) << "phase " << p;
      EXPECT_LE(g_call.spent, t + slack) << "phase " << p;
    }
    EXPECT_EQ(g_call.primask_after, c.where == Where::Masked ? 1U : 0U);
    EXPECT_EQ(hspi1.State, HAL_SPI_STATE_READY);
    EXPECT_EQ(hspi1.Lock, HAL_UNLOCKED);
    EXPECT_EQ(huart2.gState, HAL_UART_STATE_READY);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, StalledTransfer,
    ::testing::Values(
        TimeoutCase{"serial, thread mode", Link::Serial, Where::Thread, 5},
        TimeoutCase{"serial, interrupts masked", Link::Serial, Where::Masked,
                    5},
        TimeoutCase{"serial, in a handler", Link::Serial, Where::Handler, 5},
        TimeoutCase{"serial, the reports' 1000 ms, in a handler", Link::Serial,
                    Where::Handler, 1000},
        TimeoutCase{"spi, thread mode", Link::Spi, Where::Thread, 5},
        TimeoutCase{"spi, interrupts masked", Link::Spi, Where::Masked, 2},
        TimeoutCase{"spi, in a handler", Link::Spi, Where::Handler, 5},
        TimeoutCase{"spi, 1000 ms, interrupts masked", Link::Spi, Where::Masked,
                    1000}),
    [](const ::testing::TestParamInfo<TimeoutCase> &info) {
      return "case" + std::to_string(info.index);
    });

// Once the peripheral answers again, the next transfer goes through whole:
// nothing of the lost one is left queued in front of it.
TEST(StalledTransfer, NextTransferIsWholeOnceThePeripheralAnswers) {
  for (Link link : {Link::Serial, Link::Spi}) {
    sim::Bench bench;
    start_links(bench);
    std::vector<sim::Mcp23s08::Frame> frames;
    bench.leds.expander.on_frame(
        [&frames](const sim::Mcp23s08::Frame &f) { frames.push_back(f); });
    stall(bench, link, true);
    HAL_StatusTypeDef lost = HAL_OK, next = HAL_ERROR;
    const std::size_t bytes_before = bench.terminal.bytes().size();
    run_in_bench(bench, [&] {
      HAL_GPIO_WritePin(GPIOA, GPIO_PIN_15, GPIO_PIN_RESET);
      lost = transfer(link, 2U);
      HAL_GPIO_WritePin(GPIOA, GPIO_PIN_15, GPIO_PIN_SET);
      stall(bench, link, false);
      HAL_GPIO_WritePin(GPIOA, GPIO_PIN_15, GPIO_PIN_RESET);
      next = transfer(link, 2U);
      HAL_GPIO_WritePin(GPIOA, GPIO_PIN_15, GPIO_PIN_SET);
    });
    idle_for(bench, kMillisecond);
    EXPECT_EQ(lost, HAL_TIMEOUT);
    EXPECT_EQ(next, HAL_OK);
    if (link == Link::Spi) {
      ASSERT_FALSE(frames.empty());
      const sim::Mcp23s08::Frame &last = frames.back();
      EXPECT_TRUE(last.well_formed());
      EXPECT_EQ(bench.leds.expander.olat(), kFrame[2]);
    } else {
      const std::string got =
          bench.terminal.text().substr(bytes_before, std::string::npos);
      const std::string text(reinterpret_cast<const char *>(kText));
      ASSERT_GE(got.size(), text.size());
      EXPECT_EQ(got.substr(got.size() - text.size()), text);
    }
  }
}

} // namespace
