// The waveform trace: changes held and written in time order, a window and
// a choice of signals, the bus lines synthesised from their transactions
// as the wires carry them, and the trace's options.
#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>

#include "bench_fixture.h"
#include "gpio.h"
#include "i2c.h"
#include "serial_fixture.h"
#include "spi.h"
#include "ssd1306.h"
#include "tim.h"
#include "vcd_reader.h"

namespace {

using namespace testing_bench;

std::string scratch(const std::string &name) {
  return std::string(VELTRANO_BINARY_DIR) + "/trace_" +
         std::to_string(getpid()) + "_" + name;
}

std::string read(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each signal's changes by name: (time, value), the $dumpvars included.
using Changes = std::map<std::string, std::vector<std::pair<long long, char>>>;
Changes parse_vcd(const std::string &text) {
  std::map<std::string, std::string> names;
  Changes out;
  std::istringstream in(text);
  long long t = -1;
  long long last = -1;
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    std::string a, b, c, d;
    if (line.rfind("$var", 0) == 0) {
      w >> a >> b >> c >> d >> a;
      names[d] = a;
      continue;
    }
    if (line[0] == '#') {
      t = std::stoll(line.substr(1));
      EXPECT_GE(t, last) << "time goes back";
      last = t;
    } else if ((line[0] == '0' || line[0] == '1') && t >= 0) {
      out[names[line.substr(1)]].emplace_back(t, line[0]);
    }
  }
  return out;
}

TEST(Trace, ChangesComeOutInTimeOrderWithinTheWindow) {
  const std::string path = scratch("order.vcd");
  sim::Time now = 0;
  {
    sim::VcdTrace vcd;
    const int a = vcd.add_signal("s", "a", 1);
    const int b = vcd.add_signal("s", "b", 1);
    const int v = vcd.add_signal("s", "v", 8);
    vcd.set_clock([&] { return now; });
    vcd.set_window(100, 1000);
    ASSERT_TRUE(vcd.open(path));
    vcd.change(a, 1, 50); // before the window: its value opens it
    vcd.change(b, 1, 400);
    vcd.change(a, 0, 300); // given after a later one
    vcd.change(b, 0, 700);
    vcd.change(b, 1, 900);
    vcd.forget_after(b, 600); // the 700 and 900 changes dropped
    vcd.change(b, 0, 650);
    vcd.change(v, 7, 500);
    vcd.change(b, 1, 1000); // the window's last instant
    vcd.change(b, 0, 1001);
    vcd.change(a, 1, 2000); // after the window
    now = 20 * kMillisecond;
    vcd.change(a, 1, now);
    vcd.close(now);
  }
  const std::string text = read(path);
  EXPECT_EQ(text.find(" v "), std::string::npos) << "8-bit only when named";
  EXPECT_NE(text.find("#100\n$dumpvars\n1!\n0\"\n$end"), std::string::npos)
      << text;
  const Changes c = parse_vcd(text);
  using P = std::vector<std::pair<long long, char>>;
  EXPECT_EQ(c.at("a"), (P{{100, '1'}, {300, '0'}}));
  EXPECT_EQ(c.at("b"), (P{{100, '0'}, {400, '1'}, {650, '0'}, {1000, '1'}}));
  std::remove(path.c_str());
}

// One time stamp per instant, however many signals change at it, and its
// digits right on either side of a millisecond.
TEST(Trace, OneTimeStampPerInstantAcrossMilliseconds) {
  const std::string path = scratch("stamps.vcd");
  {
    sim::VcdTrace vcd;
    const int x = vcd.add_signal("s", "x", 1);
    const int y = vcd.add_signal("s", "y", 1);
    ASSERT_TRUE(vcd.open(path));
    const struct {
      int id;
      std::uint64_t value;
      sim::Time when;
    } changes[] = {{x, 1, 999999},   {y, 1, 999999},  {x, 0, 1000000},
                   {y, 0, 1999999},  {x, 1, 1999999}, {y, 1, 2000000},
                   {x, 0, 12000005}, {y, 0, 12000005}};
    for (const auto &c : changes) {
      vcd.change(c.id, c.value, c.when);
    }
    vcd.close(13 * kMillisecond);
  }
  const std::string text = read(path);
  const std::string body = text.substr(text.rfind("$end\n") + 5);
  EXPECT_EQ(body, "#999999\n1!\n1\"\n#1000000\n0!\n#1999999\n0\"\n1!\n"
                  "#2000000\n1\"\n#12000005\n0!\n0\"\n#13000000\n");
  std::remove(path.c_str());
}

// Changes given far ahead (beyond the slots held), out of order, two at one
// instant (the last counts) and one given too late (it comes out at the first
// time not yet written: time never goes back).
TEST(Trace, FarSameInstantAndLateChangesKeepTheOrder) {
  const std::string path = scratch("far.vcd");
  sim::Time now = 0;
  {
    sim::VcdTrace vcd;
    const int c = vcd.add_signal("s", "c", 1);
    const int d = vcd.add_signal("s", "d", 1);
    const int e = vcd.add_signal("s", "e", 1);
    vcd.set_clock([&] { return now; });
    ASSERT_TRUE(vcd.open(path));
    vcd.change(c, 1, 30 * kMillisecond);
    vcd.change(c, 1, 10 * kMillisecond);
    for (int k = 1; k <= 40; ++k) {
      now = static_cast<sim::Time>(k) * kMillisecond;
      vcd.change(d, k % 2, now);
      if (k == 5) {
        vcd.change(c, 0, 30 * kMillisecond - 1);
      }
      if (k == 8) {
        vcd.change(c, 1, now + 7);
        vcd.change(c, 0, now + 7); // no change at all
      }
      if (k == 15) {
        // Within one slot, out of order: the two at 700 keep theirs.
        const sim::Time base = (16 * kMillisecond) & ~sim::Time{2047};
        vcd.change(c, 0, base + 10);
        vcd.change(e, 1, base + 1500);
        vcd.change(c, 1, base + 700);
        vcd.change(c, 0, base + 700);
      }
      if (k == 20) {
        vcd.change(d, 0, now - 3 * kMillisecond / 2);
      }
    }
    vcd.close(now);
  }
  const Changes ch = parse_vcd(read(path));
  using P = std::vector<std::pair<long long, char>>;
  const long long base = (16 * kMillisecond) & ~2047LL;
  EXPECT_EQ(ch.at("c"), (P{{0, '0'},
                           {10 * kMillisecond, '1'},
                           {base + 10, '0'},
                           {30 * kMillisecond, '1'}}));
  const auto &dd = ch.at("d");
  ASSERT_EQ(dd.size(), 41U);
  EXPECT_EQ(dd[19], (std::pair<long long, char>{19 * kMillisecond, '1'}));
  // The late one, at its time or at the first not yet written.
  EXPECT_EQ(dd[20].second, '0');
  EXPECT_GE(dd[20].first, 20 * kMillisecond - 3 * kMillisecond / 2);
  EXPECT_LE(dd[20].first, 20 * kMillisecond);
  std::remove(path.c_str());
}

// One run's bus lines, traced from the transactions or from every edge
// driven on the pins.
Changes bus_lines(bool pins) {
  const std::string path = scratch(pins ? "pins.vcd" : "frames.vcd");
  {
    sim::Bench bench;
    bench.chip.spi1.set_drive_pins(pins);
    bench.chip.usart2.set_drive_pins(pins);
    bench.vcd.choose_signals({"PB3_SCK", "PB5_MOSI", "PA2_TX", "PA15_CS"});
    EXPECT_TRUE(bench.open_vcd(path));
    testing_serial::start_link(bench);
    bench.call([] {
      MX_GPIO_Init();
      MX_SPI1_Init();
      mcp23s08_init();
      mcp23s08_write(0xA5);
      (void)testing_serial::transmit("U\x00\xFF\n");
      mcp23s08_write(0x3C);
      // A frame cut by disabling the SPI.
      dev_write8(SPI1->DR, 0x81U);
      for (int k = 0; k < 5; ++k) {
        (void)SPI1->CR1;
      }
      CLEAR_BIT(SPI1->CR1, SPI_CR1_SPE);
    });
    idle_for(bench, kMillisecond);
    bench.vcd.close(bench.now());
  }
  Changes c = parse_vcd(read(path));
  std::remove(path.c_str());
  return c;
}

TEST(Trace, BusLinesFromTransactionsAreTheWires) {
  const Changes wires = bus_lines(true);
  const Changes frames = bus_lines(false);
  for (const char *name : {"PB3_SCK", "PB5_MOSI", "PA2_TX", "PA15_CS"}) {
    ASSERT_TRUE(wires.count(name)) << name;
    ASSERT_TRUE(frames.count(name)) << name;
    EXPECT_EQ(frames.at(name), wires.at(name)) << name;
  }
  EXPECT_GT(wires.at("PB3_SCK").size(), 3U * 48U);
  EXPECT_GT(wires.at("PA2_TX").size(), 8U);
}

// STARTs on the traced I2C lines: SDA falling while SCL is high.
int starts_on(const testing_vcd::Trace &t) {
  std::vector<std::pair<std::uint64_t, int>> edges; // time, line and level
  for (const auto &c : t.at("pins.PB6_SCL")) {
    edges.emplace_back(c.time, c.value == "1" ? 1 : 0);
  }
  for (const auto &c : t.at("pins.PB7_SDA")) {
    edges.emplace_back(c.time, c.value == "1" ? 3 : 2);
  }
  std::stable_sort(
      edges.begin(), edges.end(),
      [](const auto &a, const auto &b) { return a.first < b.first; });
  int starts = 0;
  bool scl = true, sda = true;
  for (const auto &[time, e] : edges) {
    if (e >= 2) {
      starts += sda && e == 2 && scl ? 1 : 0;
      sda = e == 3;
    } else {
      scl = e == 1;
    }
  }
  return starts;
}

// A transfer cut in a data byte's low bits (the peripheral disabled): the
// lines go back up, and the next transfer's START shows again.
TEST(Trace, I2cTransferCutThenTheNextStartShows) {
  const std::string path = scratch("i2c.vcd");
  sim::Bench bench;
  start_platform(bench);
  bench.vcd.choose_signals({"PB6_SCL", "PB7_SDA"});
  ASSERT_TRUE(bench.open_vcd(path));
  static std::uint8_t byte = 0x00;
  run_in_bench(bench, [&] {
    MX_GPIO_Init();
    MX_I2C1_Init();
    I2C1->CR2 =
        0x78U | (2U << I2C_CR2_NBYTES_Pos) | I2C_CR2_AUTOEND | I2C_CR2_START;
    while ((I2C1->ISR & I2C_ISR_TXIS) == 0U) {
    }
    I2C1->TXDR = 0x00U;
    bench.machine().spend(13 * bench.chip.i2c1.bit_time());
    CLEAR_BIT(I2C1->CR1, I2C_CR1_PE);
    SET_BIT(I2C1->CR1, I2C_CR1_PE);
    (void)HAL_I2C_Mem_Write(&hi2c1, 0x78U, 0x00U, I2C_MEMADD_SIZE_8BIT, &byte,
                            1, 10);
  });
  idle_for(bench, kMillisecond);
  bench.vcd.close(bench.now());
  EXPECT_EQ(starts_on(testing_vcd::read_vcd(path)), 2);
  EXPECT_EQ(bench.chip.i2c1.starts(), 2U);
  std::remove(path.c_str());
}

// The display's transfers as a logic analyser reads the traced lines: from
// each START, SDA taken at SCL's rising edges, nine bits a byte (the ninth
// the acknowledge).
TEST(Trace, I2cLinesDecodeToTheDisplaysTransfers) {
  const std::string path = scratch("oled.vcd");
  sim::Bench bench;
  start_platform(bench);
  bench.oled.record_transfers(true);
  bench.vcd.choose_signals({"PB6_SCL", "PB7_SDA"});
  ASSERT_TRUE(bench.open_vcd(path));
  run_in_bench(bench, [] {
    MX_GPIO_Init();
    MX_I2C1_Init();
    ssd1306_Init();
    // Bytes ending and starting with ones, around the acknowledges' lows.
    ssd1306_Fill(White);
    for (int x = 0; x < 128; x += 3) {
      ssd1306_DrawPixel(static_cast<uint8_t>(x),
                        static_cast<uint8_t>(x * 5 % 64), Black);
    }
    ssd1306_UpdateScreen();
  });
  idle_for(bench, kMillisecond);
  bench.vcd.close(bench.now());
  const testing_vcd::Trace t = testing_vcd::read_vcd(path);
  std::vector<std::pair<std::uint64_t, int>> edges; // SCL 0/1, SDA 2/3
  for (const auto &c : t.at("pins.PB6_SCL")) {
    edges.emplace_back(c.time, c.value == "1" ? 1 : 0);
  }
  for (const auto &c : t.at("pins.PB7_SDA")) {
    edges.emplace_back(c.time, c.value == "1" ? 3 : 2);
  }
  std::stable_sort(
      edges.begin(), edges.end(),
      [](const auto &a, const auto &b) { return a.first < b.first; });
  std::vector<std::vector<int>> transfers; // bytes, acknowledges as 256/512
  // A STOP is SDA rising while SCL is high, after SCL has been high for
  // the set-up time TIMINGR gives (SCLH): rising with SCL, it is neither a
  // STOP nor a data bit to an analyser.
  std::vector<std::uint64_t> stop_setups;
  std::uint64_t scl_rose = 0;
  bool scl = true, sda = true;
  unsigned bits = 0, value = 0;
  for (const auto &[time, e] : edges) {
    if (e >= 2) {
      if (scl && sda && e == 2) {
        transfers.emplace_back();
        bits = value = 0;
      }
      if (scl && !sda && e == 3 && !transfers.empty()) {
        stop_setups.push_back(time - scl_rose);
      }
      sda = e == 3;
      continue;
    }
    const bool rising = !scl && e == 1;
    scl_rose = rising ? time : scl_rose;
    scl = e == 1;
    if (!rising || transfers.empty()) {
      continue;
    }
    value = value << 1 | (sda ? 1U : 0U);
    if (++bits == 9) {
      transfers.back().push_back(static_cast<int>(value >> 1));
      transfers.back().push_back((value & 1U) != 0 ? 512 : 256);
      bits = value = 0;
    }
  }
  const auto &sent = bench.oled.transfers();
  ASSERT_EQ(transfers.size(), sent.size());
  ASSERT_GT(sent.size(), 20U);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    std::vector<int> want = {0x78, 256, sent[i].data ? 0x40 : 0x00, 256};
    for (const std::uint8_t b : sent[i].bytes) {
      want.push_back(b);
      want.push_back(256);
    }
    ASSERT_EQ(transfers[i], want) << "transfer " << i;
  }
  ASSERT_EQ(stop_setups.size(), sent.size()) << "one STOP per transfer";
  for (std::size_t i = 0; i < stop_setups.size(); ++i) {
    ASSERT_GE(stop_setups[i], bench.chip.i2c1.scl_high()) << "STOP " << i;
  }
  std::remove(path.c_str());
}

struct BadTraceOption {
  const char *args;
  const char *says;
};

class BadTraceOptions : public ::testing::TestWithParam<BadTraceOption> {};

void PrintTo(const BadTraceOption &c, std::ostream *os) {
  *os << '"' << c.args << '"';
}

TEST_P(BadTraceOptions, ExitWithStatusTwo) {
  int status = 0;
  const std::string out = run_sim(GetParam().args, status);
  EXPECT_EQ(status, 2) << out;
  EXPECT_NE(out.find(GetParam().says), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadTraceOptions,
    ::testing::Values(
        BadTraceOption{"--vcd-from 1s --until 2s", "need --vcd"},
        BadTraceOption{"--gtkw /tmp/x.gtkw --until 2s", "need --vcd"},
        BadTraceOption{"--vcd /dev/null --vcd-from 2s --vcd-to 1s",
                       "--vcd-to must be after --vcd-from"},
        BadTraceOption{"--vcd /dev/null --vcd-signals PZ9",
                       "--vcd-signals: no signal or scope PZ9"}));

TEST(Trace, GtkwaveFileGroupsTheSignalsAndMarksThePresses) {
  const std::string vcd = scratch("g.vcd");
  const std::string gtkw = scratch("g.gtkw");
  int status = 0;
  const std::string out =
      run_sim("--vcd " + vcd + " --gtkw " + gtkw +
                  " -e 'wait 100ms; press up; wait 50ms; press down'",
              status);
  ASSERT_EQ(status, 0) << out;
  const std::string g = read(gtkw);
  EXPECT_NE(g.find("[dumpfile] \"/"), std::string::npos) << g;
  EXPECT_NE(g.find("#{bench.leds.bar[7:0]} bench.leds.LED7 bench.leds.LED6"),
            std::string::npos)
      << g;
  EXPECT_NE(g.find(" -1 100000000 150000000 -1"), std::string::npos) << g;
  for (const char *group : {"-Buttons", "-Display (I2C1)", "-Serial link"}) {
    EXPECT_NE(g.find(group), std::string::npos) << group;
  }
  EXPECT_EQ(read(vcd).find(" bar "), std::string::npos);
  std::remove(vcd.c_str());
  std::remove(gtkw.c_str());
}

// A header too long for the room kept before the changes (many signals
// declared late) moves them down: every signal and change is still read.
TEST(Trace, LateSignalsBeyondTheHeaderRoomKeepEveryChange) {
  const std::string path = scratch("late.vcd");
  sim::Time now = 0;
  const std::string longname(60, 'x');
  {
    sim::VcdTrace vcd;
    vcd.set_clock([&] { return now; });
    const int a = vcd.add_signal("pins", "a", 1);
    ASSERT_TRUE(vcd.open(path));
    for (int k = 0; k < 400; ++k) {
      now = 1000 + static_cast<sim::Time>(k) * 10 * kMicrosecond;
      vcd.change(a, k % 2 == 0 ? 1 : 0, now);
      const int id =
          vcd.add_signal("handlers", longname + std::to_string(k), 1);
      vcd.change(id, 1, now + 5);
    }
    vcd.close(now + kMillisecond);
  }
  const std::string text = read(path);
  EXPECT_EQ(text.rfind("$date", 0), 0U);
  const testing_vcd::Trace t = testing_vcd::read_vcd(path);
  ASSERT_EQ(t.size(), 401U);
  ASSERT_EQ(t.at("pins.a").size(), 401U); // with its value at 0
  EXPECT_EQ(t.at("pins.a")[400].time, 1000U + 399U * 10000U);
  for (int k = 0; k < 400; k += 133) {
    const auto &c = t.at("handlers." + longname + std::to_string(k));
    ASSERT_EQ(c.size(), 2U) << k;
    EXPECT_EQ(c[1].time, 1005U + static_cast<unsigned>(k) * 10000U);
  }
  std::remove(path.c_str());
}

// Where the trace cannot seek (a pipe), the changes wait in a scratch file:
// the same trace either way.
TEST(Trace, TraceThroughAPipeIsTheFilesTrace) {
  const std::string file = scratch("file.vcd");
  const std::string piped = scratch("piped.vcd");
  const std::string run = "-e 'wait 100ms; press regul; wait 30ms' --vcd ";
  int status = 0;
  (void)run_sim(run + file, status);
  ASSERT_EQ(status, 0);
  (void)run_shell(std::string(VELTRANO_SIM_BINARY) + " " + run +
                      "/dev/stdout | cat >" + piped,
                  status);
  ASSERT_EQ(status, 0);
  const testing_vcd::Trace a = testing_vcd::read_vcd(file);
  EXPECT_EQ(a, testing_vcd::read_vcd(piped));
  EXPECT_GT(a.at("pins.PB6_SCL").size(), 100U);
  EXPECT_EQ(read(piped).find("$comment"), std::string::npos);
  std::remove(file.c_str());
  std::remove(piped.c_str());
}

// PB9's edges as the trace takes them, a batch of periods ahead, or as
// driven one by one on the pin, through duty, polarity, period, prescaler
// and mode changes, a forced update, constant levels and a stop.
std::vector<std::pair<sim::Time, bool>> pwm_edges(bool told_ahead) {
  const std::string path = scratch("pwm.vcd");
  std::vector<std::pair<sim::Time, bool>> edges;
  sim::Bench bench;
  start_platform(bench);
  bench.chip.tim17.set_trace_edges(true);
  if (told_ahead) {
    bench.vcd.choose_signals({"PB9_PWM"});
    EXPECT_TRUE(bench.open_vcd(path));
  } else {
    bench.chip.gpiob.on_change(
        9, [&](bool level) { edges.emplace_back(bench.now(), level); });
  }
  constexpr sim::Time kPeriod = 12500;
  run_in_bench(bench, [] {
    MX_GPIO_Init();
    MX_TIM17_Init();
    TIM17->CCR1 = 40;
    HAL_TIM_PWM_Start(&htim17, TIM_CHANNEL_1);
  });
  const std::function<void()> steps[] = {
      [] { TIM17->CCR1 = 70; },
      [] { TIM17->CCER ^= TIM_CCER_CC1P; },
      [] {
        TIM17->CR1 |= TIM_CR1_ARPE;
        TIM17->ARR = 149;
      },
      [] { TIM17->PSC = TIM17->PSC + 1; },
      [] { TIM17->EGR = TIM_EGR_UG; },
      [] { TIM17->CCR1 = 0; },
      [] { TIM17->CCR1 = 500; },
      [] { TIM17->CCR1 = 50; },
      [] { TIM17->CCMR1 |= 1U << TIM_CCMR1_OC1M_Pos; }, // PWM mode 2
      [] { TIM17->CCMR1 &= ~TIM_CCMR1_OC1PE; },
      [] { TIM17->CCR1 = 90; },
      [] { HAL_TIM_PWM_Stop(&htim17, TIM_CHANNEL_1); },
      [] { HAL_TIM_PWM_Start(&htim17, TIM_CHANNEL_1); },
  };
  idle_for(bench, 5 * kPeriod + 3000);
  for (const auto &step : steps) {
    run_in_bench(bench, step);
    idle_for(bench, 3 * kPeriod + 4100);
  }
  idle_for(bench, 40 * kPeriod);
  if (told_ahead) {
    bench.vcd.close(bench.now());
    const auto t = testing_vcd::read_vcd(path);
    for (const auto &c : t.at("pins.PB9_PWM")) {
      if (c.time > 0) {
        edges.emplace_back(c.time, c.value == "1");
      }
    }
    std::remove(path.c_str());
  }
  return edges;
}

TEST(Trace, PwmEdgesToldAheadAreThePinsEdges) {
  const auto pins = pwm_edges(false);
  const auto told = pwm_edges(true);
  EXPECT_GT(pins.size(), 60U);
  ASSERT_EQ(told.size(), pins.size());
  for (std::size_t i = 0; i < pins.size(); ++i) {
    ASSERT_EQ(told[i], pins[i]) << "edge " << i;
  }
}

} // namespace
