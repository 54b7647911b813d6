// The serial link: set-up, the blocking transmit and its refusals, timing on
// the wire, and the handler/foreground sharing of the one handle.
#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "serial_fixture.h"

namespace {

using namespace testing_serial;

constexpr int kTraceIrq = 11; // DMA1 channel 1: where the trace lines come from

HAL_StatusTypeDef g_handler_status;
sim::Time g_handler_entry;
sim::Time g_handler_spent;
std::string g_handler_text = "d=40,v=812\r\n";

void trace_handler() {
  const sim::Time t = sim::Machine::current().now();
  g_handler_entry = t;
  g_handler_status = transmit(g_handler_text);
  g_handler_spent = sim::Machine::current().now() - t;
}

void install_trace_handler(sim::Bench &bench) {
  auto &ex = bench.machine().exceptions();
  ex.override_vector(16 + kTraceIrq, trace_handler);
  ex.set_enabled(kTraceIrq, true);
}

std::string captured_since(const sim::Bench &bench, std::size_t from) {
  return bench.terminal.text().substr(from);
}

TEST(SerialLink, SetUpAsSpecified) {
  sim::Bench bench;
  start_link(bench);
  EXPECT_EQ(huart2.Instance, USART2);
  EXPECT_EQ(huart2.Init.BaudRate, 230400U);
  EXPECT_EQ(huart2.Init.WordLength, 0U);
  EXPECT_EQ(huart2.Init.StopBits, 0U);
  EXPECT_EQ(huart2.Init.Parity, 0U);
  EXPECT_EQ(huart2.Init.Mode, 0x0CU);
  EXPECT_EQ(huart2.Init.HwFlowCtl, 0U);
  EXPECT_EQ(huart2.Init.OverSampling, 0U);
  EXPECT_EQ(huart2.Init.OneBitSampling, 0U);
  EXPECT_EQ(huart2.AdvancedInit.AdvFeatureInit, 0U);
  EXPECT_EQ(huart2.gState, HAL_UART_STATE_READY);
  uint32_t brr = 0;
  uint32_t cr1 = 0;
  bench.call([&] {
    brr = USART2->BRR;
    cr1 = USART2->CR1;
  });
  EXPECT_EQ(brr, 35U) << "(8 MHz + 115 200) / 230 400, rounded down";
  EXPECT_EQ(cr1 & (USART_CR1_UE | USART_CR1_TE | USART_CR1_RE),
            USART_CR1_UE | USART_CR1_TE | USART_CR1_RE);
  EXPECT_EQ(bench.chip.usart2.bit_ps(), 4375000U);
  for (int pin : {2, 3}) {
    EXPECT_TRUE(bench.chip.gpioa.is_alternate(pin, 7)) << "PA" << pin;
    EXPECT_EQ(bench.chip.gpioa.speed(pin), 3U) << "PA" << pin;
    EXPECT_EQ(bench.chip.gpioa.pull(pin), 0U) << "PA" << pin;
    EXPECT_FALSE(bench.chip.gpioa.open_drain(pin)) << "PA" << pin;
  }
  EXPECT_TRUE(bench.chip.gpioa.level(2)) << "TX idles high";
}

class Burst : public ::testing::TestWithParam<int> {};

TEST_P(Burst, NCharactersTakeNCharacterTimesBackToBack) {
  const int n = GetParam();
  sim::Bench bench;
  start_link(bench);
  std::string text;
  for (int i = 0; i < n; ++i) {
    text.push_back(static_cast<char>(i % 2 ? 0x55 + i % 7 : 0x00 + i % 256));
  }
  HAL_StatusTypeDef st = HAL_ERROR;
  sim::Time returned = 0;
  bench.call([&] {
    st = transmit(text);
    returned = bench.now();
  });
  EXPECT_EQ(st, HAL_OK);
  ASSERT_EQ(bench.terminal.text(), text) << "no added or lost characters";
  EXPECT_EQ(bench.terminal.framing_errors(), 0U);
  const auto &bytes = bench.terminal.bytes();
  for (std::size_t i = 1; i < bytes.size(); ++i) {
    ASSERT_EQ(bytes[i].start - bytes[i - 1].start, kCharTime)
        << "gap before character " << i;
  }
  const sim::Time wire_end = bytes.front().start + n * kCharTime;
  EXPECT_GE(returned, wire_end) << "returned before the last stop bit left";
  EXPECT_LT(returned, wire_end + 2 * kMicrosecond);
  EXPECT_EQ(bench.chip.usart2.bursts(), 1U);
  EXPECT_EQ(huart2.gState, HAL_UART_STATE_READY);
}

INSTANTIATE_TEST_SUITE_P(Lengths, Burst, ::testing::Values(1, 2, 11, 129, 300));

// Frames given to the terminal whole and frames as edges on PA2 are
// received alike, a port at another rate than the terminal included: that
// shows as framing errors at the terminal. At BRR 42 a frame's last data
// bit starts 0.8 us after the terminal's stop sample: an edge there belongs
// to what follows the sample (here a false start bit), not to the frame.
TEST(SerialLink, FramesWholeAndOnTheWireAreReceivedAlike) {
  struct Case {
    std::uint32_t brr; // 35: the instrument's rate
    std::uint32_t stop_bits;
  };
  for (const Case c :
       {Case{35, 0}, Case{40, 0}, Case{31, 0}, Case{38, 2}, Case{42, 0}}) {
    std::vector<std::tuple<std::uint8_t, sim::Time, bool>> got[2];
    for (int pins = 0; pins < 2; ++pins) {
      sim::Bench bench;
      bench.chip.usart2.set_drive_pins(pins == 1);
      start_link(bench);
      bench.call([&] {
        CLEAR_BIT(USART2->CR1, USART_CR1_UE);
        USART2->BRR = c.brr;
        MODIFY_REG(USART2->CR2, USART_CR2_STOP, c.stop_bits << 12);
        SET_BIT(USART2->CR1, USART_CR1_UE);
        (void)transmit("Vitesse = [0, 4095];\xFF\x80\x01 \n\r");
      });
      idle_for(bench, kMillisecond);
      for (const auto &b : bench.terminal.bytes()) {
        got[pins].emplace_back(b.value, b.start, b.framing_ok);
      }
    }
    EXPECT_EQ(got[0], got[1]) << "BRR " << c.brr;
    EXPECT_GE(got[0].size(), 20U) << "BRR " << c.brr;
    const bool any_error =
        std::any_of(got[0].begin(), got[0].end(),
                    [](const auto &b) { return !std::get<2>(b); });
    EXPECT_EQ(any_error, c.brr != 35) << "BRR " << c.brr;
  }
}

TEST(SerialLink, EmptyOrMissingTextIsRejected) {
  sim::Bench bench;
  start_link(bench);
  HAL_StatusTypeDef empty = HAL_OK, null = HAL_OK, after = HAL_ERROR;
  sim::Time spent = 0;
  bench.call([&] {
    const sim::Time t = bench.now();
    empty = HAL_UART_Transmit(&huart2, reinterpret_cast<const uint8_t *>("x"),
                              0, 1000U);
    null = HAL_UART_Transmit(&huart2, nullptr, 3, 1000U);
    spent = bench.now() - t;
    after = transmit("ok");
  });
  EXPECT_EQ(empty, HAL_ERROR);
  EXPECT_EQ(null, HAL_ERROR);
  EXPECT_LT(spent, kMicrosecond);
  EXPECT_EQ(after, HAL_OK) << "the link stays usable";
  EXPECT_EQ(bench.terminal.text(), "ok");
}

TEST(SerialLink, TransmitDuringAnotherIsRefusedAtOnce) {
  sim::Bench bench;
  start_link(bench);
  install_trace_handler(bench);
  sim::Timer trigger(bench.machine().scheduler(), [&] {
    bench.machine().exceptions().set_pending(16 + kTraceIrq);
  });
  const std::string text = "0123456789abcdefghij";
  HAL_StatusTypeDef st = HAL_ERROR;
  g_handler_status = HAL_OK;
  bench.call([&] {
    trigger.arm_at(bench.now() + 300 * kMicrosecond);
    st = transmit(text);
  });
  EXPECT_EQ(st, HAL_OK);
  EXPECT_EQ(g_handler_status, HAL_BUSY);
  EXPECT_LT(g_handler_spent, kMicrosecond) << "the refusal does not wait";
  EXPECT_EQ(bench.terminal.text(), text) << "the text on its way is intact";
  EXPECT_EQ(huart2.TxRefusedCount, 1U);
  nlohmann::json j;
  bench.terminal.summarize(j);
  EXPECT_EQ(j["serial"]["refused_transmissions"], 1U);
  EXPECT_EQ(j["serial"]["transmissions"], 1U);
  EXPECT_EQ(j["serial"]["bytes"], text.size());
}

// A handler's transmit arriving at any instant, from just before the call to
// the end of the foreground text: once the call has begun it is refused
// whole, and the text arrives intact; only a handler that ran before the
// call sends its line, whole, ahead of the text.
TEST(SerialLink, HandlerTransmitAtAnyInstantOfACallIsRefusedWhole) {
  sim::Bench bench;
  start_link(bench);
  install_trace_handler(bench);
  sim::Timer trigger(bench.machine().scheduler(), [&] {
    bench.machine().exceptions().set_pending(16 + kTraceIrq);
  });
  const std::string text = "0123456789";
  std::vector<sim::Time> offsets;
  for (sim::Time t = 0; t < 6 * kMicrosecond; t += 125) {
    offsets.push_back(t); // one core cycle apart around the claim
  }
  for (sim::Time t = 10 * kMicrosecond; t < 10 * kCharTime; t += 5000) {
    offsets.push_back(t);
  }
  int before = 0, refused = 0;
  for (sim::Time offset : offsets) {
    const std::size_t from = bench.terminal.bytes().size();
    HAL_StatusTypeDef st = HAL_ERROR;
    sim::Time call_start = 0;
    g_handler_status = HAL_ERROR;
    bench.call([&] {
      trigger.arm_at(bench.now() + offset);
      // About 2 us of other work before the call (reads of two registers,
      // so that they are not taken as a poll).
      for (int i = 0; i < 8; ++i) {
        const uint32_t a = USART2->CR1;
        const uint32_t b = USART2->BRR;
        (void)a;
        (void)b;
      }
      call_start = bench.now();
      st = transmit(text);
    });
    ASSERT_EQ(st, HAL_OK) << "offset " << offset;
    const std::string got = captured_since(bench, from);
    if (g_handler_entry > call_start) {
      EXPECT_EQ(g_handler_status, HAL_BUSY)
          << "a handler taken " << g_handler_entry - call_start
          << " ns into the call got the link";
    }
    if (g_handler_status == HAL_OK) {
      ++before;
      EXPECT_EQ(got, g_handler_text + text) << "offset " << offset;
    } else {
      ++refused;
      EXPECT_EQ(g_handler_status, HAL_BUSY) << "offset " << offset;
      EXPECT_EQ(got, text) << "offset " << offset;
    }
  }
  EXPECT_GT(before, 0) << "the sweep must start before the claim";
  EXPECT_GT(refused, 0);
}

TEST(SerialLink, TimeOutCoversTheWholeText) {
  sim::Bench bench;
  start_link(bench);
  // 30 000 characters need 1.31 s: more than the 1000 ms for the whole text,
  // though each character alone is quick.
  const std::string text(30000, 'a');
  HAL_StatusTypeDef st = HAL_OK, next = HAL_ERROR;
  sim::Time spent = 0;
  bench.call([&] {
    const sim::Time t = bench.now();
    st = transmit(text);
    spent = bench.now() - t;
    next = transmit("b");
  });
  EXPECT_EQ(st, HAL_TIMEOUT);
  EXPECT_GT(spent, 1000 * kMillisecond);
  EXPECT_LT(spent, 1003 * kMillisecond);
  EXPECT_EQ(next, HAL_OK) << "a time-out leaves the link ready";
  const std::string got = bench.terminal.text();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), 'b');
  const std::size_t sent = got.size() - 1;
  EXPECT_NEAR(static_cast<double>(sent), 1000e6 / kCharTime, 60.0)
      << "the text is cut where it stood";
}

TEST(SerialLink, StalledLinkEndsInTimeOutAndStaysCallable) {
  sim::Bench bench;
  start_link(bench);
  bench.chip.usart2.faults().stalls = true;
  HAL_StatusTypeDef first = HAL_OK, second = HAL_OK;
  sim::Time spent = 0;
  bench.call([&] {
    const sim::Time t = bench.now();
    first = transmit("report piece");
    spent = bench.now() - t;
    second = transmit("next piece");
  });
  EXPECT_EQ(first, HAL_TIMEOUT);
  EXPECT_GT(spent, 1000 * kMillisecond);
  EXPECT_LT(spent, 1003 * kMillisecond);
  EXPECT_EQ(second, HAL_TIMEOUT) << "the next call runs, and times out too";
  EXPECT_EQ(huart2.gState, HAL_UART_STATE_READY);
}

// What the PC types arrives in the receiver and is never read; nothing sent
// changes, to the nanosecond.
TEST(SerialLink, CharactersArrivingOnPa3ChangeNothing) {
  struct Outcome {
    std::vector<sim::SerialTerminal::Byte> bytes;
    HAL_StatusTypeDef st;
    std::uint64_t received;
    uint32_t isr;
  };
  auto run = [](bool typing) {
    sim::Bench bench;
    start_link(bench);
    Outcome o{};
    bench.call([&] {
      if (typing) {
        bench.terminal.type("hello, instrument\r\n\x03\x7f");
      }
      o.st = transmit(std::string(60, 'x') + "\n\r");
      o.isr = USART2->ISR;
    });
    o.bytes = bench.terminal.bytes();
    o.received = bench.chip.usart2.frames_received();
    return o;
  };
  const Outcome quiet = run(false);
  const Outcome typed = run(true);
  EXPECT_EQ(typed.received, 21U) << "the characters did reach the receiver";
  EXPECT_NE(typed.isr & USART_ISR_ORE, 0U) << "unread, they overran";
  EXPECT_EQ(quiet.received, 0U);
  EXPECT_EQ(typed.st, quiet.st);
  ASSERT_EQ(typed.bytes.size(), quiet.bytes.size());
  for (std::size_t i = 0; i < quiet.bytes.size(); ++i) {
    EXPECT_EQ(typed.bytes[i].value, quiet.bytes[i].value) << i;
    EXPECT_EQ(typed.bytes[i].start, quiet.bytes[i].start) << i;
  }
}

} // namespace
