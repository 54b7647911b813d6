// The LED bargraph: SPI1, the expander driver, the start-up chase and the
// expander model's frame checks.
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "bench_fixture.h"
#include "gpio.h"
#include "spi.h"
#include "stm32f3xx_it.h" // Led

namespace {

using namespace testing_bench;
using Frame = sim::Mcp23s08::Frame;
using Bytes = std::vector<std::uint8_t>;

void start_leds(sim::Bench &bench) {
  start_platform(bench);
  const auto r = bench.call([] {
    MX_GPIO_Init();
    MX_SPI1_Init();
  });
  ASSERT_EQ(r.reason, sim::StopReason::None) << r.detail;
}

Bytes bytes_of(const Frame &f) {
  return Bytes(f.bytes.begin(),
               f.bytes.begin() + std::min<std::size_t>(f.length, 8));
}

// Every frame the expander decodes.
struct FrameLog {
  std::vector<Frame> frames;
  explicit FrameLog(sim::Bench &bench) {
    bench.leds.expander.on_frame(
        [this](const Frame &f) { frames.push_back(f); });
  }
};

// The SPI wires as the expander sees them.
struct Wire {
  struct Rise {
    sim::Time t;
    bool mosi;
    bool cs;
  };
  std::vector<Rise> rises;
  std::vector<std::pair<sim::Time, bool>> cs_edges;
  int mosi_changes_with_sck_high = 0;

  explicit Wire(sim::Bench &b) {
    // Every edge on the pins, as the wires carry them.
    b.chip.spi1.set_drive_pins(true);
    sim::GpioPort &pb = b.chip.gpiob;
    sim::GpioPort &pa = b.chip.gpioa;
    pb.on_change([&b, &pa, &pb, this](int pin, bool high) {
      if (pin == 3 && high) {
        rises.push_back({b.now(), pb.level(5), pa.level(15)});
      }
      if (pin == 5 && pb.level(3)) {
        ++mosi_changes_with_sck_high;
      }
    });
    pa.on_change([&b, this](int pin, bool high) {
      if (pin == 15) {
        cs_edges.push_back({b.now(), high});
      }
    });
  }
  // MOSI at the rising edges, most significant bit first.
  Bytes bytes() const {
    Bytes out;
    for (std::size_t i = 0; i + 8 <= rises.size(); i += 8) {
      std::uint8_t b = 0;
      for (std::size_t k = 0; k < 8; ++k) {
        b = static_cast<std::uint8_t>((b << 1) | (rises[i + k].mosi ? 1 : 0));
      }
      out.push_back(b);
    }
    return out;
  }
};

TEST(Spi, InitGivesMasterMode0At4MHzWith8BitFrames) {
  sim::Bench bench;
  start_leds(bench);
  // MSTR, SSI, SSM; prescaler 2, CPOL 0, CPHA 0, MSB first; not yet enabled.
  EXPECT_EQ(bench.chip.spi1.cr1(), SPI_CR1_MSTR | SPI_CR1_SSI | SPI_CR1_SSM);
  // 8-bit frames, RXNE at one byte, NSS pulse bit.
  EXPECT_EQ(bench.chip.spi1.cr2(), 0x0700U | SPI_CR2_FRXTH | SPI_CR2_NSSP);
  EXPECT_EQ(bench.chip.spi1.bit_time(), 250U);
  EXPECT_EQ(hspi1.State, HAL_SPI_STATE_READY);
  EXPECT_TRUE(bench.chip.rcc.apb2_enabled(RCC_APB2ENR_SPI1EN));
  for (int pin : {3, 4, 5}) {
    EXPECT_TRUE(bench.chip.gpiob.is_alternate(pin, 5)) << "PB" << pin;
    EXPECT_EQ(bench.chip.gpiob.speed(pin), 3U) << "PB" << pin;
    EXPECT_EQ(bench.chip.gpiob.pull(pin), 0U) << "PB" << pin;
    EXPECT_FALSE(bench.chip.gpiob.open_drain(pin)) << "PB" << pin;
  }
}

TEST(Spi, MspInitLeavesOtherInstancesAlone) {
  sim::Bench bench;
  start_platform(bench);
  SPI_HandleTypeDef other = {};
  // Any other instance; never accessed.
  alignas(4) static unsigned char elsewhere[sizeof(SPI_TypeDef)];
  other.Instance = reinterpret_cast<SPI_TypeDef *>(elsewhere);
  bench.call([&] { HAL_SPI_MspInit(&other); });
  EXPECT_FALSE(bench.chip.rcc.apb2_enabled(RCC_APB2ENR_SPI1EN));
  EXPECT_FALSE(bench.chip.gpiob.is_alternate(5, 5));
}

TEST(Leds, WriteA5OnTheWire) {
  sim::Bench bench;
  start_leds(bench);
  // The first frame ends the chip-select low window of the pin set-up.
  bench.call([] { mcp23s08_init(); });
  Wire wire(bench);
  FrameLog log(bench);
  const auto r = bench.call([] { mcp23s08_write(0xA5); });
  ASSERT_EQ(r.reason, sim::StopReason::None);

  ASSERT_EQ(wire.rises.size(), 24U);
  EXPECT_EQ(wire.bytes(), (Bytes{0x40, 0x09, 0xA5}));
  // 4 MHz, no gap between the bytes.
  for (std::size_t i = 1; i < wire.rises.size(); ++i) {
    EXPECT_EQ(wire.rises[i].t - wire.rises[i - 1].t, 250U) << "clock " << i;
  }
  // Mode 0: clock idles low, data moves only while the clock is low.
  EXPECT_EQ(wire.mosi_changes_with_sck_high, 0);
  EXPECT_FALSE(bench.chip.gpiob.level(3));
  // Chip select low across all 24 clocks, high after.
  ASSERT_EQ(wire.cs_edges.size(), 2U);
  EXPECT_FALSE(wire.cs_edges[0].second);
  EXPECT_TRUE(wire.cs_edges[1].second);
  EXPECT_LT(wire.cs_edges[0].first, wire.rises.front().t);
  // The last falling clock edge comes half a period after the last rise.
  EXPECT_GE(wire.cs_edges[1].first, wire.rises.back().t + 125U);
  for (const auto &rise : wire.rises) {
    EXPECT_FALSE(rise.cs);
  }
  EXPECT_TRUE(bench.chip.gpioa.level(15));

  ASSERT_EQ(log.frames.size(), 1U);
  EXPECT_TRUE(log.frames[0].well_formed());
  EXPECT_EQ(bench.leds.expander.olat(), 0xA5);
  EXPECT_EQ(bench.leds.pattern(), 0xA5);
}

TEST(Leds, LevelTableLightsTheBarFromLed0) {
  sim::Bench bench;
  start_leds(bench);
  bench.call([] { mcp23s08_init(); });
  struct Row {
    int level;
    std::uint8_t lit;
  };
  for (const Row &row : {Row{0, 0x00}, Row{3, 0x07}, Row{8, 0xFF}}) {
    bench.call([&] { mcp23s08_write(Led[row.level]); });
    EXPECT_EQ(bench.leds.pattern(), row.lit) << "level " << row.level;
    EXPECT_EQ(sim::LedBar::bar_text(bench.leds.pattern()).substr(0, 3),
              row.level == 0 ? "..." : "###")
        << "level " << row.level;
  }
  EXPECT_EQ(sim::LedBar::bar_text(0x07), "###.....");
}

TEST(Leds, PinsLightOnlyWhenOutputs) {
  sim::Bench bench;
  start_leds(bench);
  // Out of reset every pin is an input: a port write lights nothing.
  bench.call([] { mcp23s08_write(0xFF); });
  EXPECT_EQ(bench.leds.expander.iodir(), 0xFF);
  EXPECT_EQ(bench.leds.pattern(), 0x00);
  bench.call([] { mcp23s08_init(); });
  EXPECT_EQ(bench.leds.expander.iodir(), 0x00);
  EXPECT_EQ(bench.leds.pattern(), 0xFF) << "the latch kept the earlier write";
}

struct Chase {
  int combien;
  std::size_t port_writes;
};

class ChaseFrames : public ::testing::TestWithParam<Chase> {};

// Names a case by its first field in test listings.
void PrintTo(const Chase &c, std::ostream *os) {
  *os << "combien " << c.combien;
}

TEST_P(ChaseFrames, ConfigurationThenSeventeenWritesAPass) {
  const Chase &c = GetParam();
  sim::Bench bench;
  start_leds(bench);
  FrameLog log(bench);
  const sim::Time t0 = bench.now();
  const auto r = bench.call([&] { ARChenillard(c.combien); });
  ASSERT_EQ(r.reason, sim::StopReason::None) << r.detail;
  const sim::Time t_end = bench.now();

  ASSERT_EQ(log.frames.size(), 1 + c.port_writes);
  EXPECT_EQ(bytes_of(log.frames[0]), (Bytes{0x40, 0x00, 0x00}));
  const Bytes pass = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x80,
                      0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01, 0x00};
  for (std::size_t i = 0; i < c.port_writes; ++i) {
    const Frame &f = log.frames[1 + i];
    EXPECT_TRUE(f.well_formed()) << "write " << i;
    EXPECT_EQ(bytes_of(f), (Bytes{0x40, 0x09, pass[i % 17]})) << "write " << i;
  }
  EXPECT_EQ(bench.leds.expander.malformed(), 0U);
  EXPECT_EQ(bench.leds.pattern(), 0x00);
  if (c.port_writes == 0) {
    EXPECT_LT(t_end - t0, 50 * kMicrosecond);
    return;
  }
  // 10 ms steps lasting 10 to 11 ms; no wait after the closing 0x00.
  for (std::size_t i = 2; i < log.frames.size(); ++i) {
    const sim::Time step = log.frames[i].start - log.frames[i - 1].start;
    const bool after_off = (i - 2) % 17 == 16;
    if (!after_off) {
      EXPECT_GE(step, 10 * kMillisecond) << "step " << i;
      EXPECT_LE(step, 11 * kMillisecond + 20 * kMicrosecond) << "step " << i;
    }
  }
  EXPECT_GE(log.frames[17].start - log.frames[1].start, 160 * kMillisecond);
  EXPECT_LT(t_end - log.frames.back().end, 5 * kMicrosecond);
}

INSTANTIATE_TEST_SUITE_P(Table, ChaseFrames,
                         ::testing::Values(Chase{1, 17}, Chase{2, 34},
                                           Chase{0, 0}, Chase{-3, 0}),
                         [](const ::testing::TestParamInfo<Chase> &info) {
                           return "passes" + std::to_string(info.index);
                         });

TEST(Leds, ChipSelectLowFromPinSetUpToTheEndOfTheFirstFrame) {
  sim::Bench bench;
  Wire wire(bench);
  FrameLog log(bench);
  const auto r = run_for(bench, 300 * kMillisecond);
  ASSERT_TRUE(r.ok()) << r.detail;
  // Released by the pull-up at reset, low from the pin set-up, then high
  // at the end of the configuration frame.
  ASSERT_GE(wire.cs_edges.size(), 3U);
  EXPECT_TRUE(wire.cs_edges[0].second);
  EXPECT_EQ(wire.cs_edges[0].first, 0U);
  EXPECT_FALSE(wire.cs_edges[1].second);
  EXPECT_TRUE(wire.cs_edges[2].second);
  ASSERT_GE(log.frames.size(), 2U);
  EXPECT_EQ(log.frames[0].start, wire.cs_edges[1].first);
  EXPECT_EQ(log.frames[0].end, wire.cs_edges[2].first);
  EXPECT_EQ(bytes_of(log.frames[0]), (Bytes{0x40, 0x00, 0x00}));
  EXPECT_TRUE(log.frames[0].well_formed());
  EXPECT_EQ(bench.leds.expander.stray_bits(), 0U);
  EXPECT_EQ(bytes_of(log.frames[1]), (Bytes{0x40, 0x09, 0x01}));
}

TEST(Leds, ChipSelectIsLowRightAfterGpioInit) {
  sim::Bench bench;
  start_platform(bench);
  EXPECT_TRUE(bench.chip.gpioa.level(15)) << "released at reset";
  bench.call([] { MX_GPIO_Init(); });
  EXPECT_FALSE(bench.chip.gpioa.level(15));
}

// ------------------------------------------------ the expander's checks

// Drives the expander's wires directly, mode 0.
void clock_in(sim::Bench &bench, const Bytes &bytes, int extra_bits) {
  sim::GpioPort &pb = bench.chip.gpiob;
  auto bit = [&](bool b) {
    pb.drive_alternate(5, b);
    pb.drive_alternate(3, true);
    pb.drive_alternate(3, false);
  };
  for (std::uint8_t b : bytes) {
    for (int k = 7; k >= 0; --k) {
      bit(((b >> k) & 1U) != 0);
    }
  }
  for (int k = 0; k < extra_bits; ++k) {
    bit(true);
  }
}

struct Wrong {
  const char *what;
  Bytes bytes;
  int extra_bits;
  bool wrong_length, wrong_opcode, cut;
  std::uint8_t olat; // after the frame, from 0x00
};

class MalformedFrames : public ::testing::TestWithParam<Wrong> {};

// Names a case by its first field in test listings.
void PrintTo(const Wrong &c, std::ostream *os) {
  *os << '"' << c.what << '"';
}

TEST_P(MalformedFrames, AreCountedByKind) {
  const Wrong &w = GetParam();
  sim::Bench bench;
  start_leds(bench);
  bench.call([] { mcp23s08_init(); });
  FrameLog log(bench);
  bench.call([&] {
    HAL_GPIO_WritePin(GPIOA, GPIO_PIN_15, GPIO_PIN_RESET);
    clock_in(bench, w.bytes, w.extra_bits);
    HAL_GPIO_WritePin(GPIOA, GPIO_PIN_15, GPIO_PIN_SET);
  });
  const sim::Mcp23s08 &x = bench.leds.expander;
  ASSERT_EQ(log.frames.size(), 1U);
  const bool ok = !w.wrong_length && !w.wrong_opcode && !w.cut;
  EXPECT_EQ(log.frames[0].well_formed(), ok) << w.what;
  EXPECT_EQ(x.frames(), 2U) << w.what;
  EXPECT_EQ(x.malformed(), ok ? 0U : 1U) << w.what;
  EXPECT_EQ(x.wrong_length(), w.wrong_length ? 1U : 0U) << w.what;
  EXPECT_EQ(x.wrong_opcode(), w.wrong_opcode ? 1U : 0U) << w.what;
  EXPECT_EQ(x.cut_frames(), w.cut ? 1U : 0U) << w.what;
  EXPECT_EQ(x.olat(), w.olat) << w.what;
  EXPECT_EQ(x.iodir(), 0x00) << w.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, MalformedFrames,
    ::testing::Values(
        Wrong{"well formed", {0x40, 0x09, 0xA5}, 0, false, false, false, 0xA5},
        Wrong{"no byte", {}, 0, true, false, false, 0x00},
        Wrong{"two bytes", {0x40, 0x09}, 0, true, false, false, 0x00},
        // Sequential mode: the fourth byte goes on to OLAT.
        Wrong{"four bytes",
              {0x40, 0x09, 0xA5, 0x3C},
              0,
              true,
              false,
              false,
              0x3C},
        Wrong{
            "another address", {0x42, 0x09, 0xA5}, 0, false, true, false, 0x00},
        Wrong{"a read", {0x41, 0x09, 0x00}, 0, false, true, false, 0x00},
        // Whole bytes before the cut are latched, the partial one is lost.
        Wrong{"cut in the value", {0x40, 0x09}, 5, false, false, true, 0x00},
        Wrong{"cut after the value",
              {0x40, 0x09, 0x81},
              3,
              false,
              false,
              true,
              0x81}),
    [](const ::testing::TestParamInfo<Wrong> &info) {
      return "frame" + std::to_string(info.index);
    });

TEST(Expander, ClocksWithChipSelectHighAreStrayBits) {
  sim::Bench bench;
  start_leds(bench);
  bench.call([] { mcp23s08_init(); });
  clock_in(bench, {0x40, 0x09, 0xFF}, 0);
  EXPECT_EQ(bench.leds.expander.stray_bits(), 24U);
  EXPECT_EQ(bench.leds.pattern(), 0x00);
  EXPECT_EQ(bench.leds.expander.frames(), 1U);
}

TEST(Expander, UnpoweredDeviceLatchesNothing) {
  sim::Bench bench;
  start_leds(bench);
  bench.leds.expander.faults().writes_ignored = true;
  bench.call([] {
    mcp23s08_init();
    mcp23s08_write(0xFF);
  });
  EXPECT_EQ(bench.leds.expander.frames(), 2U);
  EXPECT_EQ(bench.leds.pattern(), 0x00);
  bench.leds.expander.faults().writes_ignored = false;
}

// --------------------------------- frames and handlers on the chip select

constexpr int kTestIrq = TIM7_DAC2_IRQn; // unused by the firmware

struct HandlerLog {
  int entries = 0;
  int entered_in_a_frame = 0;
  int masked_after = 0;
  std::uint8_t pattern = 0;
  sim::Bench *bench = nullptr;
};
HandlerLog g_handler;

void led_writing_handler() {
  sim::Bench &b = *g_handler.bench;
  b.machine().exceptions().set_line(kTestIrq, false);
  ++g_handler.entries;
  if (!b.chip.gpioa.level(15)) {
    ++g_handler.entered_in_a_frame;
  }
  g_handler.pattern =
      static_cast<std::uint8_t>(0xC0U | (g_handler.entries & 0x3F));
  mcp23s08_write(g_handler.pattern);
  g_handler.masked_after += __get_PRIMASK() == 0U ? 0 : 1;
}

void install_test_handler(sim::Bench &bench) {
  g_handler = HandlerLog{};
  g_handler.bench = &bench;
  bench.machine().exceptions().override_vector(16 + kTestIrq,
                                               &led_writing_handler);
  bench.add_power_up([&bench] {
    bench.machine().exceptions().set_enabled(kTestIrq, true);
    bench.machine().exceptions().set_priority_byte(16 + kTestIrq, 0);
  });
}

// A handler writes the LEDs at instants spread over the chase's frames,
// from chip select low to past its rise: each frame stays whole and the
// expander ends with the pattern written last.
TEST(Leds, HandlerWritesDuringTheChaseNeverCutAFrame) {
  sim::Bench bench;
  install_test_handler(bench);
  FrameLog log(bench);
  int falls = 0;
  int raised_in_frame = 0;
  bool seen_fall = false;
  sim::Timer raise(bench.machine().scheduler(), [&] {
    if (!bench.chip.gpioa.level(15) &&
        !bench.machine().exceptions().in_handler()) {
      ++raised_in_frame;
    }
    bench.machine().exceptions().set_line(kTestIrq, true);
  });
  struct Completed {
    bool by_handler;
    std::uint8_t pattern;
  };
  std::vector<Completed> completed;
  bench.chip.gpioa.on_change([&](int pin, bool high) {
    if (pin != 15) {
      return;
    }
    const bool in_handler = bench.machine().exceptions().in_handler();
    if (!high) {
      seen_fall = true;
      // Each chase frame gets one request, a little later each time.
      if (!in_handler && hspi1.State == HAL_SPI_STATE_READY) {
        raise.arm_in(static_cast<sim::Time>(falls % 40) * 250U);
        ++falls;
      }
    } else if (seen_fall) {
      completed.push_back({in_handler, g_handler.pattern});
    }
  });
  const auto r = run_for(bench, 750 * kMillisecond);
  ASSERT_TRUE(r.ok()) << r.detail;

  EXPECT_EQ(falls, 34);
  EXPECT_EQ(g_handler.entries, 34);
  EXPECT_GE(raised_in_frame, 20) << "instants inside the foreground frames";
  EXPECT_EQ(g_handler.entered_in_a_frame, 0);
  EXPECT_EQ(g_handler.masked_after, 0);

  // Frames in the order they completed: the chase's own, and the handler's.
  const Bytes pass = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x80,
                      0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01, 0x00};
  std::vector<Bytes> expected;
  std::size_t chase = 0;
  for (const Completed &c : completed) {
    if (c.by_handler) {
      expected.push_back({0x40, 0x09, c.pattern});
    } else if (chase++ == 0) {
      expected.push_back({0x40, 0x00, 0x00});
    } else {
      expected.push_back({0x40, 0x09, pass[(chase - 2) % 17]});
    }
  }
  ASSERT_EQ(log.frames.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(log.frames[i].well_formed()) << "frame " << i;
    EXPECT_EQ(bytes_of(log.frames[i]), expected[i]) << "frame " << i;
  }
  EXPECT_EQ(bench.leds.expander.malformed(), 0U);
  EXPECT_EQ(bench.leds.expander.stray_bits(), 0U);
  EXPECT_EQ(bench.leds.expander.olat(), expected.back()[2]);
}

// Without the mask, the same handler landing inside a frame cuts it: the
// check the expander makes is what the test above relies on.
TEST(Leds, UnguardedFramesOnTheSharedChipSelectAreCaught) {
  sim::Bench bench;
  start_leds(bench);
  bench.call([] { mcp23s08_init(); });
  FrameLog log(bench);
  static HAL_StatusTypeDef handler_status;
  static sim::Bench *bench_ptr;
  bench_ptr = &bench;
  handler_status = HAL_OK;
  bench.machine().exceptions().override_vector(16 + kTestIrq, [] {
    bench_ptr->machine().exceptions().set_line(kTestIrq, false);
    const uint8_t frame[3] = {0x40U, 0x09U, 0xFFU};
    HAL_GPIO_WritePin(GPIOA, GPIO_PIN_15, GPIO_PIN_RESET);
    handler_status = HAL_SPI_Transmit(&hspi1, frame, 3U, 1000U);
    HAL_GPIO_WritePin(GPIOA, GPIO_PIN_15, GPIO_PIN_SET);
  });
  bench.machine().exceptions().set_enabled(kTestIrq, true);
  sim::Timer raise(bench.machine().scheduler(), [&bench] {
    bench.machine().exceptions().set_line(kTestIrq, true);
  });
  bench.call([&] {
    const uint8_t frame[3] = {0x40U, 0x09U, 0x01U};
    HAL_GPIO_WritePin(GPIOA, GPIO_PIN_15, GPIO_PIN_RESET);
    // Taken some 3.6 us later (exception entry), with the second byte on the
    // wire.
    raise.arm_in(1000U);
    (void)HAL_SPI_Transmit(&hspi1, frame, 3U, 1000U);
    HAL_GPIO_WritePin(GPIOA, GPIO_PIN_15, GPIO_PIN_SET);
  });
  EXPECT_EQ(handler_status, HAL_BUSY) << "the handle's lock refused it";
  ASSERT_EQ(log.frames.size(), 1U);
  EXPECT_TRUE(log.frames[0].cut());
  EXPECT_EQ(bench.leds.expander.malformed(), 1U);
  EXPECT_GT(bench.leds.expander.stray_bits(), 0U);
  EXPECT_EQ(bench.leds.pattern(), 0x00) << "both writes lost";
}

TEST(Leds, FrameKeepsTheCallersInterruptMask) {
  sim::Bench bench;
  start_leds(bench);
  install_test_handler(bench);
  bench.machine().exceptions().set_enabled(kTestIrq, true);
  for (std::uint32_t before : {0U, 1U}) {
    std::uint32_t after = 2;
    const int entries = g_handler.entries;
    bench.call([&] {
      __set_PRIMASK(before);
      bench.machine().exceptions().set_line(kTestIrq, true);
      // Pending from here: taken at once when unmasked, never inside.
      mcp23s08_write(0x0F);
      after = __get_PRIMASK();
      __set_PRIMASK(0U);
    });
    EXPECT_EQ(after, before);
    EXPECT_EQ(g_handler.entries, entries + 1);
    EXPECT_EQ(g_handler.entered_in_a_frame, 0);
  }
}

// --------------------------------------------------------- the SPI itself

// The end of a transfer as the reference manual has it: the transmit FIFO
// empty, then BSY clear.
void wait_sent() {
  while ((SPI1->SR & SPI_SR_FTLVL) != 0U) {
  }
  while ((SPI1->SR & SPI_SR_BSY) != 0U) {
  }
}

// A frame written to an idle SPI waits in the transmit FIFO, BSY clear,
// until its first bit is out: BSY alone cannot tell that it has gone.
TEST(Spi, FrameCountsInTheFifoUntilItsFirstBitIsOut) {
  sim::Bench bench;
  start_leds(bench);
  std::uint32_t written = 0, loaded = 0, sent = 0;
  bench.call([&] {
    SET_BIT(SPI1->CR1, SPI_CR1_SPE);
    dev_write8(SPI1->DR, 0x55U);
    written = SPI1->SR; // 125 ns later
    loaded = SPI1->SR;  // 250 ns: one SCK period
    wait_sent();
    sent = SPI1->SR;
  });
  const std::uint32_t quarter = 1U << SPI_SR_FTLVL_Pos;
  EXPECT_EQ(written & (SPI_SR_FTLVL | SPI_SR_BSY), quarter);
  EXPECT_EQ(loaded & (SPI_SR_FTLVL | SPI_SR_BSY), SPI_SR_BSY);
  EXPECT_EQ(sent & (SPI_SR_FTLVL | SPI_SR_BSY), 0U);
  EXPECT_EQ(bench.chip.spi1.frames(), 1U);
}

// The HAL's transmit returns only once its last frame is on the wire, for
// any length (a wait on BSY alone returns before a lone frame has begun).
TEST(Spi, TransmitReturnsWhenItsLastFrameIsOut) {
  for (std::uint16_t n : {1, 2, 3, 4, 7}) {
    sim::Bench bench;
    start_leds(bench);
    HAL_StatusTypeDef st = HAL_ERROR;
    std::uint32_t sr = 0;
    const sim::Time t0 = bench.now();
    bench.call([&] {
      const uint8_t data[7] = {1, 2, 3, 4, 5, 6, 7};
      st = HAL_SPI_Transmit(&hspi1, data, n, 1000U);
      sr = SPI1->SR;
    });
    EXPECT_EQ(st, HAL_OK) << n;
    EXPECT_EQ(bench.chip.spi1.frames(), n) << n;
    EXPECT_EQ(sr & (SPI_SR_FTLVL | SPI_SR_BSY), 0U) << n;
    EXPECT_GE(bench.now() - t0, n * 2 * kMicrosecond) << n;
  }
}

// Frames as transactions and frames as edges on the pins give the device
// the same bytes at the same times.
TEST(Spi, TransactionsMatchTheWires) {
  struct Seen {
    std::vector<Bytes> frames;
    std::vector<std::pair<sim::Time, sim::Time>> windows;
    std::vector<std::pair<sim::Time, std::uint8_t>> lit;
    sim::Time end = 0;
  };
  auto run = [](bool pins) {
    sim::Bench bench;
    start_leds(bench);
    bench.chip.spi1.set_drive_pins(pins);
    Seen seen;
    bench.leds.expander.on_frame([&](const Frame &f) {
      seen.frames.push_back(bytes_of(f));
      seen.windows.emplace_back(f.start, f.end);
    });
    bench.leds.expander.on_lit(
        [&](std::uint8_t p, sim::Time t) { seen.lit.emplace_back(t, p); });
    bench.call([] {
      mcp23s08_init();
      for (std::uint8_t p : {0x01, 0x80, 0xA5, 0x00}) {
        mcp23s08_write(p);
      }
      // Disabled in the middle of a frame: the bits out so far count.
      HAL_GPIO_WritePin(GPIOA, GPIO_PIN_15, GPIO_PIN_RESET);
      dev_write8(SPI1->DR, 0x40U);
      for (int k = 0; k < 6; ++k) {
        (void)SPI1->CR1;
      }
      CLEAR_BIT(SPI1->CR1, SPI_CR1_SPE);
      HAL_GPIO_WritePin(GPIOA, GPIO_PIN_15, GPIO_PIN_SET);
    });
    seen.end = bench.now();
    return seen;
  };
  const Seen wires = run(true);
  const Seen frames = run(false);
  EXPECT_EQ(frames.frames, wires.frames);
  EXPECT_EQ(frames.windows, wires.windows);
  EXPECT_EQ(frames.lit, wires.lit);
  EXPECT_EQ(frames.end, wires.end);
  ASSERT_EQ(wires.frames.size(), 6U);
  EXPECT_EQ(wires.lit.size(), 4U);
}

TEST(Spi, SixteenBitWriteToDataQueuesTwoFrames) {
  sim::Bench bench;
  start_leds(bench);
  Wire wire(bench);
  bench.call([] {
    SET_BIT(SPI1->CR1, SPI_CR1_SPE);
    dev_write16(SPI1->DR, 0x0940U);
    wait_sent();
    dev_write8(SPI1->DR, 0xA5U);
    wait_sent();
  });
  EXPECT_EQ(bench.chip.spi1.frames(), 3U);
  EXPECT_EQ(wire.bytes(), (Bytes{0x40, 0x09, 0xA5}));
}

TEST(Spi, ReceiveThresholdAndOverrun) {
  sim::Bench bench;
  start_leds(bench);
  std::uint32_t sr_one_byte_frxth = 0, sr_one_byte_half = 0, sr_overrun = 0;
  bench.call([&] {
    SET_BIT(SPI1->CR1, SPI_CR1_SPE);
    dev_write8(SPI1->DR, 0x00U);
    wait_sent();
    sr_one_byte_frxth = SPI1->SR;
    CLEAR_BIT(SPI1->CR2, SPI_CR2_FRXTH);
    sr_one_byte_half = SPI1->SR;
    // Five more frames: the four-byte receive FIFO overflows.
    for (int i = 0; i < 5; ++i) {
      dev_write8(SPI1->DR, 0x00U);
      wait_sent();
    }
    sr_overrun = SPI1->SR;
  });
  EXPECT_NE(sr_one_byte_frxth & SPI_SR_RXNE, 0U) << "FRXTH: one byte is enough";
  EXPECT_EQ(sr_one_byte_half & SPI_SR_RXNE, 0U) << "half threshold: two bytes";
  EXPECT_NE(sr_overrun & SPI_SR_OVR, 0U);
  EXPECT_EQ(bench.chip.spi1.overruns(), 2U);
}

TEST(Spi, LongTransmitLeavesNoOverrunBehind) {
  sim::Bench bench;
  start_leds(bench);
  HAL_StatusTypeDef st = HAL_ERROR;
  std::uint32_t sr = 0;
  bench.call([&] {
    const uint8_t data[7] = {1, 2, 3, 4, 5, 6, 7};
    st = HAL_SPI_Transmit(&hspi1, data, 7U, 1000U);
    sr = SPI1->SR;
  });
  EXPECT_EQ(st, HAL_OK);
  EXPECT_EQ(sr & (SPI_SR_OVR | SPI_SR_FRLVL | SPI_SR_BSY | SPI_SR_FTLVL), 0U);
  EXPECT_EQ(bench.chip.spi1.frames(), 7U);
}

TEST(Spi, TransmitStatuses) {
  sim::Bench bench;
  start_leds(bench);
  const uint8_t data[3] = {0x40U, 0x09U, 0x00U};
  HAL_StatusTypeDef st = HAL_OK;
  // A transmit that finds the handle in use is refused at once.
  hspi1.Lock = HAL_LOCKED;
  bench.call([&] { st = HAL_SPI_Transmit(&hspi1, data, 3U, 1000U); });
  EXPECT_EQ(st, HAL_BUSY);
  EXPECT_EQ(bench.chip.spi1.frames(), 0U);
  hspi1.Lock = HAL_UNLOCKED;
  bench.call([&] { st = HAL_SPI_Transmit(&hspi1, nullptr, 3U, 1000U); });
  EXPECT_EQ(st, HAL_ERROR);
  // A bus that never clocks: the time-out ends the wait, the handle is
  // ready again.
  bench.chip.spi1.faults().clock_stalled = true;
  const sim::Time t0 = bench.now();
  bench.call([&] { st = HAL_SPI_Transmit(&hspi1, data, 3U, 1000U); });
  EXPECT_EQ(st, HAL_TIMEOUT);
  EXPECT_GE(bench.now() - t0, 999 * kMillisecond);
  EXPECT_LE(bench.now() - t0, 1001 * kMillisecond);
  EXPECT_EQ(hspi1.State, HAL_SPI_STATE_READY);
  EXPECT_EQ(hspi1.Lock, HAL_UNLOCKED);
}

TEST(Spi, ClockFollowsThePrescaler) {
  sim::Bench bench;
  start_leds(bench);
  Wire wire(bench);
  bench.call([] {
    MODIFY_REG(SPI1->CR1, SPI_CR1_BR, SPI_BAUDRATEPRESCALER_16);
    SET_BIT(SPI1->CR1, SPI_CR1_SPE);
    dev_write8(SPI1->DR, 0x55U);
    wait_sent();
  });
  ASSERT_EQ(wire.rises.size(), 8U);
  EXPECT_EQ(wire.rises[1].t - wire.rises[0].t, 2 * kMicrosecond);
  EXPECT_EQ(wire.bytes(), (Bytes{0x55}));
}

// ------------------------------------------------------ what people see

TEST(CommandLine, LedBarInJsonLinesAndVcd) {
  const std::string dir = VELTRANO_BINARY_DIR;
  const std::string vcd = dir + "/leds_test.vcd";
  const std::string json = dir + "/leds_test.json";
  const std::string lines = dir + "/leds_test.txt";
  const std::string cmd = std::string(VELTRANO_SIM_BINARY) +
                          " --until 750ms --vcd " + vcd + " --json " + json +
                          " --leds " + lines;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

  std::ifstream j(json);
  const nlohmann::json summary = nlohmann::json::parse(j);
  const auto &leds = summary.at("leds");
  EXPECT_EQ(leds.at("frames"), 35);
  EXPECT_EQ(leds.at("malformed_frames"), 0);
  EXPECT_EQ(leds.at("pattern"), 0);
  EXPECT_EQ(leds.at("bar"), "........");
  EXPECT_EQ(leds.at("iodir"), 0);

  std::ifstream t(lines);
  std::vector<std::string> text;
  for (std::string line; std::getline(t, line);) {
    text.push_back(line);
  }
  // The doubled 0x80 is no change: 16 changes a pass.
  ASSERT_EQ(text.size(), 32U);
  EXPECT_NE(text[0].find("leds #.......  0x01"), std::string::npos) << text[0];
  EXPECT_NE(text[7].find("leds .......#  0x80"), std::string::npos) << text[7];
  EXPECT_NE(text[15].find("leds ........  0x00"), std::string::npos)
      << text[15];

  std::ifstream v(vcd);
  std::stringstream vs;
  vs << v.rdbuf();
  for (const char *name : {" LED0 ", " LED7 ", "PA15_CS"}) {
    EXPECT_NE(vs.str().find(name), std::string::npos) << name;
  }
  // 1-bit signals only, unless the 8-bit bar is asked for by name.
  EXPECT_EQ(vs.str().find(" bar "), std::string::npos);
  const std::string with_bar = std::string(VELTRANO_SIM_BINARY) +
                               " --until 750ms --vcd " + vcd +
                               " --vcd-signals leds.bar,LED0";
  ASSERT_EQ(std::system(with_bar.c_str()), 0) << with_bar;
  std::ifstream v2(vcd);
  std::stringstream vs2;
  vs2 << v2.rdbuf();
  EXPECT_NE(vs2.str().find(" 8 "), std::string::npos);
  EXPECT_NE(vs2.str().find(" bar "), std::string::npos);
  EXPECT_EQ(vs2.str().find("PA15_CS"), std::string::npos);
}

} // namespace
