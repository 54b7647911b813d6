// The start-up from reset as the bench sees it (bus writes, clock enables,
// pin edges, expander frames, display transfers, serial bytes), and every
// initialisation failure ending in Error_Handler.
#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <vector>

#include "bench/init_faults.h"
#include "bench/oled_view.h"
#include "bench_fixture.h"

namespace sim {

// Names a fault by its --fault name in test listings and CTest's names
// (found beside the type, where GoogleTest looks).
void PrintTo(const InitFault &f, std::ostream *os) {
  *os << f.name;
}

} // namespace sim

namespace {

using namespace testing_bench;

constexpr int kDmaHandler = 16 + 11; // DMA1_Channel1

const std::string kBanner = "\t\t *******************************\n\r"
                            "\t\t *\tKarsolen\n\r"
                            "\t\t *\tVeltrano v.0.5\n\r"
                            "\t\t *\t1 Fevrier 2023\n\r"
                            "\t\t *******************************\n\r";
const std::array<std::string, 4> kSplash = {
    "Veltrano v.0.5", "BP_UP 2* Id. temp", "Down  2* Id. freq",
    "Right 1* Regul."};

// Peripheral clock enables in start-up order: register offset in RCC, bit.
struct ClockBit {
  const char *name;
  std::uint32_t offset;
  std::uint32_t bit;
};
constexpr std::uint32_t kAhbenr = 0x14, kApb2enr = 0x18, kApb1enr = 0x1C;
constexpr ClockBit kPeripheralClocks[] = {
    {"DMA1", kAhbenr, RCC_AHBENR_DMAEN},
    {"ADC12", kAhbenr, RCC_AHBENR_ADC12EN},
    {"I2C1", kApb1enr, RCC_APB1ENR_I2C1EN},
    {"SPI1", kApb2enr, RCC_APB2ENR_SPI1EN},
    {"TIM2", kApb1enr, RCC_APB1ENR_TIM2EN},
    {"TIM17", kApb2enr, RCC_APB2ENR_TIM17EN},
    {"USART2", kApb1enr, RCC_APB1ENR_USART2EN},
};

bool clock_enabled(sim::Bench &bench, const ClockBit &c) {
  switch (c.offset) {
  case kAhbenr:
    return bench.chip.rcc.ahb_enabled(c.bit);
  case kApb1enr:
    return bench.chip.rcc.apb1_enabled(c.bit);
  default:
    return bench.chip.rcc.apb2_enabled(c.bit);
  }
}

// What the bench saw, with times: the first time of each kind of event is
// what the order checks use.
class StartUpLog {
public:
  struct Frame {
    sim::Time end;
    std::uint8_t reg, value;
    bool well_formed;
    int context; // exception being served (0: foreground)
  };
  struct Screen {
    sim::Time at;
    bool lit;
    std::array<std::string, 4> lines;
  };

  explicit StartUpLog(sim::Bench &bench) : bench_(bench) {
    bench.machine().observe_writes(
        [this](std::uint32_t a, std::uint32_t v, unsigned) { wrote(a, v); });
    bench.chip.gpioc.on_change([this](int pin, bool high) {
      if (high && pin >= 6 && pin <= 8) {
        note("PC" + std::to_string(pin) + " high");
      }
    });
    bench.leds.expander.on_frame([this](const sim::Mcp23s08::Frame &f) {
      frames.push_back({f.end, f.bytes[1], f.bytes[2], f.well_formed(),
                        bench_.machine().exceptions().current()});
      note("expander frame");
    });
    bench.oled.on_update([this] {
      screens.push_back({bench_.now(), bench_.oled.any_lit(),
                         sim::read_oled_lines(bench_.oled)});
      note("screen update");
    });
  }

  // First time an event of that name was seen; kNever if not.
  sim::Time first(const std::string &what) const {
    const auto it = first_.find(what);
    return it == first_.end() ? sim::kNever : it->second;
  }
  // Events after the run: the serial bytes, from the terminal.
  void add_serial() {
    for (const auto &b : bench_.terminal.bytes()) {
      note_at("serial byte", b.start);
    }
  }

  std::vector<Frame> frames;
  std::vector<Screen> screens;

private:
  void note(const std::string &what) {
    note_at(what, bench_.now());
  }
  void note_at(const std::string &what, sim::Time t) {
    first_.emplace(what, t);
  }

  void wrote(std::uint32_t address, std::uint32_t value) {
    if (address == FLASH_R_BASE || address == 0xE000ED0CU) {
      note("platform"); // prefetch buffer, priority grouping
    } else if (address == RCC_BASE || address == RCC_BASE + 0x04U) {
      note("clocks"); // oscillators, PLL, clock switch
    } else if (address - RCC_BASE < 0x400U) {
      for (const ClockBit &c : kPeripheralClocks) {
        if (address == RCC_BASE + c.offset && (value & c.bit) != 0) {
          note(std::string("clock ") + c.name);
        }
      }
    } else if (address - GPIOA_BASE < 0x1000U) {
      note("pins");
    } else if (address == I2C1_BASE + 0x04U && (value & I2C_CR2_START) != 0) {
      note("I2C start");
    }
  }

  sim::Bench &bench_;
  std::map<std::string, sim::Time> first_;
};

// From reset with no press: every step of the start-up appears on the
// bench in its order, then the loop draws the splash screen.
TEST(StartUp, StepsReachTheBenchInOrder) {
  sim::Bench bench;
  StartUpLog log(bench);
  const auto r = run_for(bench, kSecond);
  ASSERT_EQ(r.reason, sim::StopReason::TimeLimit) << r.detail;
  log.add_serial();

  const char *const order[] = {
      "platform",    "clocks",       "pins",           "clock DMA1",
      "clock ADC12", "clock I2C1",   "clock SPI1",     "clock TIM2",
      "clock TIM17", "clock USART2", "I2C start",      "PC8 high",
      "PC7 high",    "PC6 high",     "expander frame", "serial byte"};
  for (std::size_t i = 0; i < std::size(order); ++i) {
    ASSERT_NE(log.first(order[i]), sim::kNever) << order[i] << " never seen";
    if (i > 0) {
      EXPECT_LT(log.first(order[i - 1]), log.first(order[i]))
          << order[i - 1] << " before " << order[i];
    }
  }
  // The chase is over before the banner starts, and the banner is over
  // before the splash screen is drawn.
  ASSERT_FALSE(log.frames.empty());
  const auto &bytes = bench.terminal.bytes();
  ASSERT_FALSE(bytes.empty());
  EXPECT_LT(log.frames.back().end, bytes.front().start);
  const auto splash = std::find_if(
      log.screens.begin(), log.screens.end(),
      [](const StartUpLog::Screen &s) { return s.lines == kSplash; });
  ASSERT_NE(splash, log.screens.end());
  EXPECT_GT(splash->at, bytes.back().start);
  std::printf(
      "first screen %.1f ms after reset (chase %.1f ms)\n",
      static_cast<double>(splash->at) / kMillisecond,
      static_cast<double>(log.frames.back().end - log.frames.front().end) /
          kMillisecond);
}

// From reset with no press: the chase, the banner once, the splash screen,
// and nothing else on the serial link; the screen is dark until then.
TEST(StartUp, ChaseThenBannerOnceThenSplash) {
  sim::Bench bench;
  StartUpLog log(bench);
  const auto r = run_for(bench, 1500 * kMillisecond);
  ASSERT_EQ(r.reason, sim::StopReason::TimeLimit) << r.detail;

  // The expander is set up, then two passes out and back, each ending off.
  std::vector<std::pair<std::uint8_t, std::uint8_t>> chase = {{0x00, 0x00}};
  for (int pass = 0; pass < 2; ++pass) {
    for (unsigned b = 0; b < 8; ++b) {
      chase.push_back({0x09, static_cast<std::uint8_t>(1U << b)});
    }
    for (unsigned b = 8; b-- > 0;) {
      chase.push_back({0x09, static_cast<std::uint8_t>(1U << b)});
    }
    chase.push_back({0x09, 0x00});
  }
  ASSERT_EQ(log.frames.size(), chase.size());
  for (std::size_t i = 0; i < chase.size(); ++i) {
    EXPECT_TRUE(log.frames[i].well_formed) << i;
    EXPECT_EQ(log.frames[i].reg, chase[i].first) << i;
    EXPECT_EQ(log.frames[i].value, chase[i].second) << i;
  }
  EXPECT_GE(log.frames.back().end - log.frames.front().end, 320 * kMillisecond);
  EXPECT_EQ(bench.leds.pattern(), 0x00);

  EXPECT_EQ(bench.terminal.text(), kBanner);
  const auto &bytes = bench.terminal.bytes();
  ASSERT_FALSE(bytes.empty());
  EXPECT_GT(bytes.front().start, log.frames.back().end);
  for (const auto &s : log.screens) {
    if (s.at < bytes.back().start) {
      EXPECT_FALSE(s.lit) << "a screen drawn before the banner";
    } else {
      EXPECT_EQ(s.lines, kSplash);
    }
  }
  ASSERT_FALSE(log.screens.empty());
  EXPECT_GT(log.screens.back().at, bytes.back().start);
  EXPECT_EQ(bench.state(), 0);
}

// The regulation button pressed during the chase: the chase goes on from
// the foreground while the regulator writes the LEDs from its handler; no
// frame is cut or merged, and the regulation runs and traces.
TEST(StartUp, RegulationStartedDuringTheChase) {
  sim::Bench bench;
  StartUpLog log(bench);
  const auto r = run_for(bench, 700 * kMillisecond, "wait 120ms; press regul");
  ASSERT_EQ(r.reason, sim::StopReason::TimeLimit) << r.detail;
  EXPECT_EQ(bench.state(), 7);

  std::vector<std::uint8_t> foreground;
  std::size_t handler_frames = 0;
  sim::Time chase_end = 0;
  for (const auto &f : log.frames) {
    EXPECT_TRUE(f.well_formed);
    if (f.context == 0) {
      foreground.push_back(f.value);
      chase_end = f.end;
    } else {
      EXPECT_EQ(f.context, kDmaHandler);
      handler_frames = handler_frames + 1;
    }
  }
  EXPECT_EQ(bench.leds.expander.malformed(), 0U);
  // The chase arrives whole: set-up, then 2 x 17 patterns.
  ASSERT_EQ(foreground.size(), 35U);
  EXPECT_EQ(foreground[1], 0x01);
  EXPECT_EQ(foreground[8], 0x80);
  EXPECT_EQ(foreground[17], 0x00);
  EXPECT_EQ(foreground[34], 0x00);
  // One regulator write per sample, from the press on.
  EXPECT_GT(handler_frames, 500U);
  EXPECT_GT(chase_end, 120 * kMillisecond + 200 * kMillisecond);

  // The regulation runs: the PWM drives the motor and trace lines of two
  // numbers, CR LF ended, reach the terminal.
  EXPECT_TRUE(bench.chip.tim17.output_enabled());
  EXPECT_GT(bench.chip.adc1.conversions(), 500U);
  const std::string text = bench.terminal.text();
  std::size_t lines = 0;
  for (std::size_t at = text.find("\r\n"); at != std::string::npos;
       at = text.find("\r\n", at + 2)) {
    lines = lines + 1;
  }
  EXPECT_GT(lines, 100U);
}

// ------------------------------------------------------------- failures

class InitFailure : public ::testing::TestWithParam<sim::InitFault> {};

// Each platform call of the start-up that returns a status, made to fail
// through its model: the core stops in Error_Handler with interrupts
// masked, nothing after the call is set up, the display stays dark and
// the serial link silent.
TEST_P(InitFailure, EndsInErrorHandler) {
  const sim::InitFault &fault = GetParam();
  sim::Bench bench;
  fault.inject(bench);
  const auto r = run_for(bench, 500 * kMillisecond);
  EXPECT_EQ(r.reason, sim::StopReason::ErrorHandler)
      << fault.call << ": " << r.detail;
  EXPECT_TRUE(bench.machine().exceptions().primask());
  EXPECT_LT(r.end, 100 * kMillisecond);

  // Set-up stopped at the failing peripheral.
  for (int i = 0; i < static_cast<int>(std::size(kPeripheralClocks)); ++i) {
    EXPECT_EQ(clock_enabled(bench, kPeripheralClocks[i]), i < fault.clocks_on)
        << kPeripheralClocks[i].name;
  }
  if (fault.clocks_on == 0) {
    EXPECT_FALSE(bench.chip.rcc.ahb_enabled(RCC_AHBENR_IOPAEN));
    EXPECT_FALSE(bench.chip.rcc.ahb_enabled(RCC_AHBENR_IOPCEN));
  }
  // Nothing shown, sent or lit.
  EXPECT_EQ(bench.chip.i2c1.starts(), 0U);
  EXPECT_FALSE(bench.oled.display_on());
  EXPECT_FALSE(bench.oled.any_lit());
  EXPECT_TRUE(bench.terminal.bytes().empty());
  EXPECT_EQ(bench.chip.usart2.frames_sent(), 0U);
  EXPECT_EQ(bench.leds.expander.frames(), 0U);
  for (int pin : {8, 7, 6}) {
    EXPECT_FALSE(bench.chip.gpioc.level(pin)) << "PC" << pin;
  }
  EXPECT_FALSE(bench.chip.tim2.running());
  EXPECT_FALSE(bench.chip.tim17.running());
}

INSTANTIATE_TEST_SUITE_P(
    EachSetUpCall, InitFailure, ::testing::ValuesIn(sim::init_faults()),
    [](const ::testing::TestParamInfo<sim::InitFault> &info) {
      std::string name;
      for (const char *c = info.param.name; *c != '\0'; ++c) {
        name += (*c == '-') ? '_' : *c;
      }
      return name;
    });

// The same from the command line: status 1 and one line saying why; an
// unknown name is refused with the list.
TEST(InitFaults, FromTheCommandLine) {
  int status = 0;
  std::string out = run_sim("--fault usart-no-teack --serial -", status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_EQ(out.find("veltrano-sim: stopped at "), 0U) << out;
  EXPECT_NE(out.find("error-handler"), std::string::npos) << out;
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line: " << out;
  out = run_sim("--fault usart-never-ready", status);
  EXPECT_NE(status, 0);
  EXPECT_NE(out.find("unknown fault usart-never-ready"), std::string::npos)
      << out;
  EXPECT_NE(out.find("pll-never-locks"), std::string::npos) << out;
}

TEST(InitFaults, NamesAreUniqueAndFound) {
  const auto faults = sim::init_faults();
  EXPECT_EQ(faults.size(), 19U);
  for (const auto &f : faults) {
    EXPECT_EQ(sim::find_init_fault(f.name), &f);
  }
  EXPECT_EQ(sim::find_init_fault("no-such-fault"), nullptr);
}

} // namespace
