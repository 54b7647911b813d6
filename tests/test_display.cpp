// The I2C1 bus, the display driver and its font, the OLED module on the
// bench and the operator loop's screens as a person sees them.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include "bench/oled_view.h"
#include "bench_fixture.h"
#include "gpio.h"
#include "i2c.h"
#include "ssd1306.h"
#include "stm32f3xx_it.h"

namespace {

using namespace testing_bench;
using Lines = std::array<std::string, 4>;

// Screen texts are compared as whole lines, top to bottom, as read_oled_lines returns them from
// the panel.
const Lines kSplash = {"Veltrano v.0.5", "BP_UP 2* Id. temp",
                       "Down  2* Id. freq", "Right 1* Regul."};
// The second and third lines have 17 characters, as many as TextIsCutAtTheRightEdge finds room for
// when a line starts at x = 5.
const Lines kStepDone = {"Done. Bis?", "BP_UP 2* Id. temp", "BP_Down 2* Id. fr",
                         "BP_Left Regul."};

// Platform, pins, then I2C1. A failed ASSERT in a helper returns from the helper only, so the
// calling test still goes on.
void start_bus(sim::Bench &bench) {
  start_platform(bench);
  const auto r = bench.call([] {
    MX_GPIO_Init();
    MX_I2C1_Init();
  });
  ASSERT_EQ(r.reason, sim::StopReason::None) << r.detail;
}

// Initialising the driver takes at least 100 ms of bench time and sends one blank frame, so tests
// that count updates start from 1, not 0.
void start_display(sim::Bench &bench) {
  start_bus(bench);
  const auto r = bench.call([] { ssd1306_Init(); });
  ASSERT_EQ(r.reason, sim::StopReason::None) << r.detail;
}

// ------------------------------------------------------------------ bus

TEST(I2cBus, ConfiguredForStandardModeOnPb6Pb7) {
  sim::Bench bench;
  start_bus(bench);
  // The prescaler field 2 divides the 8 MHz clock by 3, giving units of 375 ns. The low period
  // field 0x0E counts 15 of them and the high period field 0x09 counts 10.
  EXPECT_EQ(I2C1->TIMINGR, 0x2000090EU);
  // PE alone may be set: ANFOFF clear leaves the analog filter on, and a zero DNF field leaves the
  // digital one off.
  EXPECT_EQ(I2C1->CR1 & (I2C_CR1_PE | I2C_CR1_ANFOFF | I2C_CR1_DNF_Msk),
            I2C_CR1_PE);
  EXPECT_TRUE(bench.chip.rcc.apb1_enabled(RCC_APB1ENR_I2C1EN));
  for (int pin : {6, 7}) {
    // Open drain without an internal pull means the pins can only pull the lines low; the high
    // level comes from outside the chip.
    EXPECT_TRUE(bench.chip.gpiob.is_alternate(pin, 4)) << pin;
    EXPECT_TRUE(bench.chip.gpiob.open_drain(pin)) << pin;
    EXPECT_EQ(bench.chip.gpiob.speed(pin), 3U) << pin;
    EXPECT_EQ(bench.chip.gpiob.pull(pin), 0U) << pin;
  }
  // 15 + 10 units of 375 ns plus the synchronisation of both edges.
  const double khz = 1e6 / static_cast<double>(bench.chip.i2c1.bit_time());
  // The 25 units alone last 9.375 us, or 106.7 kHz. A result under 100 kHz therefore needs at
  // least 0.625 us of synchronisation per bit.
  EXPECT_GT(khz, 95.0);
  EXPECT_LT(khz, 100.0);
}

// The name also becomes part of the test's name, so it may hold no spaces or dashes.
struct BusFault {
  const char *name;
  void (*inject)(sim::I2cMaster::Faults &);
};

class I2cSetUpFailure : public ::testing::TestWithParam<BusFault> {};

// Names a case by its first field in test listings.
void PrintTo(const BusFault &c, std::ostream *os) {
  *os << '"' << c.name << '"';
}

TEST_P(I2cSetUpFailure, EndsInErrorHandler) {
  sim::Bench bench;
  // The fault is in place before any firmware code runs, so the set-up meets it at its first
  // register access.
  GetParam().inject(bench.chip.i2c1.faults());
  start_platform(bench);
  const auto r = bench.call([] { MX_I2C1_Init(); });
  EXPECT_EQ(r.reason, sim::StopReason::ErrorHandler) << r.detail;
}

INSTANTIATE_TEST_SUITE_P(
    EachSetUpCall, I2cSetUpFailure,
    ::testing::Values(BusFault{"TimingIgnored",
                               [](sim::I2cMaster::Faults &f) {
                                 f.timing_writes_ignored = true;
                               }},
                      BusFault{"NeverEnables",
                               [](sim::I2cMaster::Faults &f) {
                                 f.enable_stuck_off = true;
                               }},
                      BusFault{"AnalogFilterStuckOff",
                               [](sim::I2cMaster::Faults &f) {
                                 f.analog_filter_stuck_off = true;
                               }},
                      BusFault{"DigitalFilterStuck",
                               [](sim::I2cMaster::Faults &f) {
                                 f.digital_filter_stuck = true;
                               }}),
    [](const ::testing::TestParamInfo<BusFault> &info) {
      return info.param.name;
    });

// A payload longer than one 255-byte count goes out as one transfer: one
// START, the control byte, every byte in order, one STOP, at the bus rate.
TEST(I2cBus, LongPayloadIsOneTransferAtTheBusRate) {
  sim::Bench bench;
  start_bus(bench);
  bench.oled.record_transfers(true);
  static std::array<uint8_t, 600> payload;
  for (std::size_t i = 0; i < payload.size(); ++i) {
    // 7 is odd, so the pattern repeats only after 256 bytes. A byte lost or repeated where the
    // 255-byte count is reloaded shifts all that follow and shows in the comparison.
    payload[i] = static_cast<uint8_t>(i * 7U);
  }
  HAL_StatusTypeDef status = HAL_ERROR;
  const sim::Time t0 = bench.now();
  const auto r = bench.call([&] {
    // 0x78 is the address as the HAL takes it, shifted left by one. 0x40 goes out as the control
    // byte that marks the payload as display data. 600 bytes need counts of 255, 255 and 90, so
    // two reloads.
    status = HAL_I2C_Mem_Write(&hi2c1, 0x78U, 0x40U, I2C_MEMADD_SIZE_8BIT,
                               payload.data(), payload.size(), HAL_MAX_DELAY);
  });
  ASSERT_EQ(r.reason, sim::StopReason::None) << r.detail;
  EXPECT_EQ(status, HAL_OK);
  EXPECT_EQ(bench.chip.i2c1.starts(), 1U);
  ASSERT_EQ(bench.oled.transfers().size(), 1U);
  const auto &t = bench.oled.transfers()[0];
  EXPECT_TRUE(t.data);
  EXPECT_TRUE(std::equal(t.bytes.begin(), t.bytes.end(), payload.begin(),
                         payload.end()));
  // A leftover flag or a busy bus would disturb the next transfer.
  EXPECT_EQ(I2C1->ISR & (I2C_ISR_BUSY | I2C_ISR_STOPF | I2C_ISR_NACKF), 0U);
  // Address, control byte and payload, nine bit times each.
  const double bits = static_cast<double>(bench.now() - t0) /
                      static_cast<double>(bench.chip.i2c1.bit_time());
  // 1 + 1 + 600 bytes of nine bits make 5418 bit times; the upper bound leaves 5 % for gaps
  // between bytes.
  EXPECT_GT(bits, 9.0 * 602);
  EXPECT_LT(bits, 9.0 * 602 * 1.05);
}

// Distinct from 0, which stands for a device that was addressed but took no payload byte.
constexpr std::size_t kNotReached = ~std::size_t{0};

struct Refusal {
  const char *name;
  void (*inject)(sim::I2cMaster::Faults &);
  std::size_t bytes_seen; // payload bytes the device took before the NACK
};

// Each parameter refuses at a different phase of one 300-byte write, then a second, short write
// proves that the bus has recovered.
class I2cNack : public ::testing::TestWithParam<Refusal> {};

// Names a case by its first field in test listings.
void PrintTo(const Refusal &c, std::ostream *os) {
  *os << '"' << c.name << '"';
}

// A NACK at any point ends the transfer with an error and a STOP; the bus
// is free again for the next one.
TEST_P(I2cNack, EndsTheTransferWithAnError) {
  sim::Bench bench;
  start_bus(bench);
  bench.oled.record_transfers(true);
  // Injected after start_bus, so the set-up is untouched and only the transfers below meet the
  // fault.
  GetParam().inject(bench.chip.i2c1.faults());
  // More than 255 bytes, so that a refusal can fall after the first reload.
  static std::array<uint8_t, 300> payload{};
  HAL_StatusTypeDef first = HAL_OK, second = HAL_ERROR;
  uint32_t error = 0;
  const auto r = bench.call([&] {
    first = HAL_I2C_Mem_Write(&hi2c1, 0x78U, 0x40U, I2C_MEMADD_SIZE_8BIT,
                              payload.data(), payload.size(), HAL_MAX_DELAY);
    error = HAL_I2C_GetError(&hi2c1);
    // Back to default faults between the two writes, inside the same call, so nothing but the HAL
    // itself can have freed the bus.
    bench.chip.i2c1.faults() = {};
    second = HAL_I2C_Mem_Write(&hi2c1, 0x78U, 0x00U, I2C_MEMADD_SIZE_8BIT,
                               payload.data(), 1U, HAL_MAX_DELAY);
  });
  ASSERT_EQ(r.reason, sim::StopReason::None) << r.detail;
  EXPECT_EQ(first, HAL_ERROR);
  EXPECT_NE(error & HAL_I2C_ERROR_AF, 0U);
  EXPECT_EQ(bench.chip.i2c1.nacks(), 1U);
  // One START for each write: the refused one is not retried.
  EXPECT_EQ(bench.chip.i2c1.starts(), 2U);
  const auto &log = bench.oled.transfers();
  ASSERT_FALSE(log.empty());
  // A refused address never reaches the device.
  const bool reached = GetParam().bytes_seen != kNotReached;
  // When the address is refused, the log holds the second write alone.
  ASSERT_EQ(log.size(), reached ? 2U : 1U);
  if (reached) {
    EXPECT_EQ(log[0].bytes.size(), GetParam().bytes_seen);
  }
  EXPECT_EQ(second, HAL_OK);
  // The second write carries a single payload byte, the zero at the start of the array.
  EXPECT_EQ(log.back().bytes, std::vector<uint8_t>{0});
  EXPECT_EQ(HAL_I2C_GetState(&hi2c1), HAL_I2C_STATE_READY);
}

// nack_after_bytes counts the control byte too: 0 refuses that byte itself, and 261 lets through
// the control byte and 260 payload bytes. That is five past the first count of 255, so the refusal
// comes after a reload.
INSTANTIATE_TEST_SUITE_P(
    EachPhase, I2cNack,
    ::testing::Values(
        Refusal{"Address",
                [](sim::I2cMaster::Faults &f) { f.no_acknowledge = true; },
                kNotReached},
        Refusal{"ControlByte",
                [](sim::I2cMaster::Faults &f) { f.nack_after_bytes = 0; }, 0},
        Refusal{"AfterAReload",
                [](sim::I2cMaster::Faults &f) { f.nack_after_bytes = 261; },
                260}),
    [](const ::testing::TestParamInfo<Refusal> &info) {
      return info.param.name;
    });

// --------------------------------------------------------------- driver

TEST(DisplayFont, GlyphsFollowTheFormatAndAreDistinct) {
  const uint16_t kA[10] = {0x1000, 0x2800, 0x2800, 0x2800, 0x2800,
                           0x7C00, 0x4400, 0x4400, 0x0000, 0x0000};
  EXPECT_EQ(Font_7x10.FontWidth, 7);
  EXPECT_EQ(Font_7x10.FontHeight, 10);
  EXPECT_EQ(Font_7x10.data, Font7x10);
  // Ten rows per glyph, starting at the space (32): 'A' is 65, so its rows begin at index 330.
  EXPECT_EQ(std::memcmp(&Font7x10[('A' - 32) * 10], kA, sizeof kA), 0);
  // Holds the 20 raw bytes of each glyph seen so far; insert reports false when the same picture
  // turns up again.
  std::set<std::string> seen;
  for (int c = 32; c < 127; ++c) {
    const uint16_t *g = &Font7x10[(c - 32) * 10];
    bool inked = false;
    for (int r = 0; r < 10; ++r) {
      // The seven columns occupy bits 15 down to 9, leftmost first, so the lower nine bits must be
      // clear.
      EXPECT_EQ(g[r] & 0x01FFU, 0U) << "'" << char(c) << "' row " << r;
      inked = inked || g[r] != 0;
    }
    // Every printable character needs at least one dot, and the space none.
    EXPECT_EQ(inked, c != ' ') << "'" << char(c) << "'";
    EXPECT_TRUE(
        seen.insert(std::string(reinterpret_cast<const char *>(g), 20)).second)
        << "'" << char(c) << "' looks like another glyph";
  }
}

// Every glyph drawn through the driver reaches the glass as drawn (from
// column 2: the frame's columns 128 and 129 wrap onto 0 and 1); the
// sheet is left in the build tree as a picture for people to look at.
TEST(DisplayFont, EveryGlyphReachesThePanel) {
  // Lays out the 95 glyphs as a sheet of 18 per row: 2 + 18 * 7 = 128 columns, and six rows of ten
  // are 60 of the 64 lines. 'A' has k = 33, so it goes to column 15 of row 1, at x = 107, y = 10.
  sim::Bench bench;
  start_display(bench);
  bench.call([] {
    ssd1306_Fill(Black);
    for (int c = 32; c < 127; ++c) {
      const int k = c - 32;
      ssd1306_SetCursor(static_cast<uint8_t>(2 + 7 * (k % 18)),
                        static_cast<uint8_t>(10 * (k / 18)));
      (void)ssd1306_WriteChar(static_cast<char>(c), Font_7x10, White);
    }
    // Drawing changes only the frame in memory; the panel sees nothing before this call.
    ssd1306_UpdateScreen();
  });
  for (int c = 32; c < 127; ++c) {
    const int k = c - 32, x0 = 2 + 7 * (k % 18), y0 = 10 * (k / 18);
    for (int r = 0; r < 10; ++r) {
      for (int j = 0; j < 7; ++j) {
        // Shifting left by the column number brings that column's dot to bit 15.
        const bool set = ((Font7x10[k * 10 + r] << j) & 0x8000U) != 0;
        ASSERT_EQ(bench.oled.lit(x0 + j, y0 + r), set) << "'" << char(c) << "'";
      }
    }
  }
  std::string error;
  EXPECT_TRUE(sim::write_oled_png(
      bench.oled, std::string(VELTRANO_BINARY_DIR) + "/font_7x10.png", error))
      << error;
}

TEST(DisplayDriver, InitLeavesTheControllerOnAndTheScreenDark) {
  sim::Bench bench;
  start_bus(bench);
  // Taken before the call because the driver's start-up wait is part of what is checked.
  const sim::Time t0 = bench.now();
  const auto r = bench.call([] { ssd1306_Init(); });
  ASSERT_EQ(r.reason, sim::StopReason::None) << r.detail;
  EXPECT_GE(bench.now() - t0, 100 * kMillisecond);
  const sim::OledModule &m = bench.oled;
  EXPECT_TRUE(m.display_on());
  EXPECT_TRUE(m.charge_pump_on());
  EXPECT_EQ(m.contrast(), 0xFF);
  EXPECT_TRUE(m.segment_remap());
  EXPECT_TRUE(m.com_reversed());
  // Mode 2 is page addressing. The frame update depends on it, since it selects page and column
  // anew for each page.
  EXPECT_EQ(m.addressing_mode(), 2U);
  // The one update is the blank frame that clears whatever the display RAM held.
  EXPECT_EQ(m.updates(), 1U);
  EXPECT_FALSE(m.any_lit());
  EXPECT_EQ(SSD1306.CurrentX, 0);
  EXPECT_EQ(SSD1306.CurrentY, 0);
}

TEST(DisplayDriver, TextIsCutAtTheRightEdge) {
  sim::Bench bench;
  start_display(bench);
  char text[] = "ABCDEFGHIJKLMNOPQRS"; // 19 characters
  char returned = 0;
  bench.call([&] {
    ssd1306_Fill(Black);
    ssd1306_SetCursor(5, 5);
    returned = ssd1306_WriteString(text, Font_7x10, White);
    ssd1306_UpdateScreen();
  });
  // The return value is the first character that did not fit. After 17 glyphs the cursor is at 5 +
  // 119 = 124, and another seven columns would end at 131, past the 130 of the frame.
  EXPECT_EQ(returned, 'R');
  EXPECT_EQ(SSD1306.CurrentX, 5 + 17 * 7);
  EXPECT_EQ(sim::read_oled_lines(bench.oled)[0], "ABCDEFGHIJKLMNOPQ");
}

TEST(DisplayDriver, TextTooLowIsNotDrawn) {
  sim::Bench bench;
  start_display(bench);
  char text[] = "Bas";
  char returned = 0;
  bench.call([&] {
    ssd1306_Fill(Black);
    // 55 + 10 = 65 is one line more than the 64 available, so the first glyph is refused whole and
    // the cursor stays.
    ssd1306_SetCursor(5, 55);
    returned = ssd1306_WriteString(text, Font_7x10, White);
  });
  EXPECT_EQ(returned, 'B');
  EXPECT_EQ(SSD1306.CurrentX, 5);
  // Looks at the frame in memory because no update was sent; a partly drawn glyph would leave bits
  // here.
  for (uint8_t b : SSD1306_Buffer) {
    ASSERT_EQ(b, 0);
  }
}

// One glyph at (5, 5) lights its set bits and nothing else; the cell's
// background is painted too, so it shows on a white frame.
TEST(DisplayDriver, OneGlyphLightsExactlyItsBits) {
  sim::Bench bench;
  start_display(bench);
  for (const char ch : {'A', 'g', '@'}) {
    // On a white frame, a driver that set only the lit dots would leave the cell solid white; the
    // black frame alone would not show that.
    for (const SSD1306_COLOR frame : {Black, White}) {
      bench.call([&] {
        ssd1306_Fill(frame);
        ssd1306_SetCursor(5, 5);
        (void)ssd1306_WriteChar(ch, Font_7x10, White);
        ssd1306_UpdateScreen();
      });
      const uint16_t *g = &Font7x10[(ch - 32) * 10];
      for (int y = 0; y < 64; ++y) {
        // The frame in memory is 130 columns wide, two more than the glass, so those two are
        // checked in the buffer only.
        for (int x = 0; x < 130; ++x) {
          const bool in_cell = x >= 5 && x < 12 && y >= 5 && y < 15;
          // Inside the cell the font bit decides; outside it the frame colour must be unchanged.
          const bool expected =
              in_cell ? ((g[y - 5] << (x - 5)) & 0x8000U) != 0 : frame == White;
          // A byte holds eight rows of one column, lowest bit on top, with 130 bytes per page.
          // Pixel (5, 13) is byte 5 + 130 = 135, bit 5.
          const bool drawn =
              (SSD1306_Buffer[x + 130 * (y / 8)] >> (y % 8)) & 1U;
          ASSERT_EQ(drawn, expected) << ch << " at " << x << "," << y;
          if (x < 128 && x >= 2) { // columns 128, 129 wrap onto 0, 1
            ASSERT_EQ(bench.oled.lit(x, y), expected)
                << ch << " at " << x << "," << y;
          }
        }
      }
    }
  }
}

TEST(DisplayDriver, FullUpdateIsEightPagesOf130Bytes) {
  sim::Bench bench;
  start_display(bench);
  bench.oled.record_transfers(true);
  bench.call([] {
    for (std::size_t i = 0; i < sizeof SSD1306_Buffer; ++i) {
      // The pattern differs from page to page, so a page sent to the wrong place is noticed: page
      // 0 starts with 1 and page 1 with 155 (1691 modulo 256).
      SSD1306_Buffer[i] = static_cast<uint8_t>(i * 13U + 1U);
    }
    ssd1306_UpdateScreen();
  });
  const auto &log = bench.oled.transfers();
  // Eight pages of three commands and one data transfer each.
  ASSERT_EQ(log.size(), 32U);
  for (unsigned p = 0; p < 8; ++p) {
    // Page select, then the low and high halves of the start column, both zero.
    const std::vector<uint8_t> commands[3] = {
        {uint8_t(0xB0 + p)}, {0x00}, {0x10}};
    for (unsigned k = 0; k < 3; ++k) {
      EXPECT_FALSE(log[4 * p + k].data) << "page " << p;
      EXPECT_EQ(log[4 * p + k].bytes, commands[k]) << "page " << p;
    }
    // The fourth transfer of the page's group carries its pixels.
    const auto &d = log[4 * p + 3];
    EXPECT_TRUE(d.data);
    ASSERT_EQ(d.bytes.size(), 130U);
    EXPECT_TRUE(
        std::equal(d.bytes.begin(), d.bytes.end(), &SSD1306_Buffer[130 * p]));
    // The module has 128 columns: the page's last two bytes wrap onto
    // columns 0 and 1, the rest land in place.
    EXPECT_EQ(bench.oled.ram(p, 0), SSD1306_Buffer[130 * p + 128]);
    EXPECT_EQ(bench.oled.ram(p, 1), SSD1306_Buffer[130 * p + 129]);
    for (int c = 2; c < 128; ++c) {
      ASSERT_EQ(bench.oled.ram(p, c), SSD1306_Buffer[130 * p + c]);
    }
  }
  // The blank frame from the initialisation and the one sent here.
  EXPECT_EQ(bench.oled.updates(), 2U);
}

// Where RAM pixel (2, 0) shows on the glass under each scan setting, and
// the settings that keep the panel dark.
TEST(OledModule, ScanSettingsAndPowerDecideWhatTheGlassShows) {
  struct Case {
    std::vector<uint8_t> commands;
    int x, y; // -1: dark
  };
  // 0xA1 with 0xC8 is how the driver sets the module up and shows the pixel in place. 0xA0 mirrors
  // the columns (127 - 2 = 125) and 0xC0 the rows (63 - 0 = 63). 0xAE switches the display off,
  // and 0x8D with 0x10 the charge pump.
  const Case cases[] = {
      {{0xA1, 0xC8}, 2, 0},    {{0xA0, 0xC8}, 125, 0}, {{0xA1, 0xC0}, 2, 63},
      {{0xA0, 0xC0}, 125, 63}, {{0xAE}, -1, -1},       {{0x8D, 0x10}, -1, -1},
  };
  for (const Case &c : cases) {
    // A new bench for each case, because these settings stay in the module until changed.
    sim::Bench bench;
    start_display(bench);
    bench.call([&] {
      ssd1306_Fill(Black);
      ssd1306_DrawPixel(2, 0, White);
      ssd1306_UpdateScreen();
      // The settings follow the frame and no other update is sent, so a pixel that moves does so
      // through the setting, not through new data.
      for (uint8_t b : c.commands) {
        ssd1306_WriteCommand(b);
      }
    });
    int lit = 0;
    for (int y = 0; y < 64; ++y) {
      for (int x = 0; x < 128; ++x) {
        if (bench.oled.lit(x, y)) {
          ++lit;
          EXPECT_EQ(x, c.x);
          EXPECT_EQ(y, c.y);
        }
      }
    }
    // Counting catches extra lit pixels and also a panel that stays dark when it should not.
    EXPECT_EQ(lit, c.x < 0 ? 0 : 1) << int(c.commands[0]);
  }
}

// --------------------------------------------------------------- screens

// Runs the firmware from reset; before the loop's first pass and then
// each time two more frames have reached the panel, applies the next step
// and then reads the screen back.
struct ScreenStep {
  // Used only in failure messages, to tell which step a wrong line belongs to.
  const char *what;
  // Runs inside the update callback, between two frames, and pokes the firmware's variables
  // directly.
  std::function<void()> set;
  Lines expect;
};

// Works entirely from the frame callback. Step 0 is applied at update 1, the blank frame of the
// initialisation, and read at update 3, where step 1 is applied, to be read at update 5, and so
// on. The result has one entry per step, in order.
std::vector<Lines> run_screens(sim::Bench &bench,
                               const std::vector<ScreenStep> &steps) {
  std::vector<Lines> seen;
  std::size_t next = 0;
  std::uint64_t read_at = 0;
  bench.oled.on_update([&] {
    const std::uint64_t n = bench.oled.updates();
    if (n == 1 || n == read_at) {
      if (n == read_at) {
        // Reading comes before the next step is applied, so the screen still belongs to the
        // previous one.
        seen.push_back(sim::read_oled_lines(bench.oled));
      }
      if (next == steps.size()) {
        // The lines after this rely on stop() not returning, since next is already past the last
        // step.
        bench.machine().stop(sim::StopReason::ScriptDone, "screens read");
      }
      steps[next++].set();
      // Leaves one whole frame between the change and the frame that is read.
      read_at = n + 2;
    }
  });
  // The 120 s are only a ceiling; a run that reaches them has stopped producing frames or is too
  // slow, and fails.
  const auto r = run_for(bench, 120 * kSecond);
  EXPECT_EQ(r.reason, sim::StopReason::ScriptDone) << r.detail;
  return seen;
}

void check_screens(const std::vector<ScreenStep> &steps) {
  sim::Bench bench;
  const std::vector<Lines> seen = run_screens(bench, steps);
  // Fatal, because the loop below indexes seen by step number.
  ASSERT_EQ(seen.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(seen[i][k], steps[i].expect[k])
          << steps[i].what << ", line " << k;
    }
  }
}

void set_state(uint16_t s) {
  etat = s;
}

// The steps share one run, so each starts from the screen the last one left. States 7 and 8 are
// expected to show the step-test menu only because state 3 drew it just before.
TEST(Screens, StepTestStates) {
  check_screens({
      {"power-up", [] {}, kSplash},
      {"armed",
       [] { set_state(1); },
       {"PWM=40% ...", "BP_UP ==> 100%", "", ""}},
      {"acquiring",
       [] {
         // The counter is set along with the state, and 57 must come back in the second line.
         compteur_Acq = 57;
         set_state(2);
       },
       {"PWM=100% ...", "Cpt_Acq = 57 ...", "", ""}},
      {"done", [] { set_state(3); }, kStepDone},
      {"regulating after a step test keeps its lines", [] { set_state(7); },
       kStepDone},
      {"stopped regulation keeps them too", [] { set_state(8); }, kStepDone},
  });
}

TEST(Screens, HarmonicTestStates) {
  check_screens({
      {"armed",
       [] { set_state(4); },
       {"Analyse harmoniqu", "Appuyez une 2e", "fois sur BP_Down", ""}},
      {"first frequency",
       [] {
         // The first line shows count_it and compteur_Acq. With cf at 0 no frequency has been
         // completed, so the gain and phase line stays empty.
         count_it = 12;
         compteur_Acq = 345;
         cf = 0;
         set_state(5);
       },
       {"12 / 345", "Patientez ...", "f = 0.20 Hz", ""}},
      {"after the first frequency",
       [] {
         // Results are shown for the frequency before cf: with cf = 1 the line takes index 0. One
         // decimal is kept, rounded: -0.44 gives -0.4 and -12.96 gives -13.0.
         G[0] = -0.44F;
         phase[0] = -12.96F;
         count_it = 0;
         compteur_Acq = 3;
         cf = 1;
       },
       {"0 / 3", "Patientez ...", "f = 0.30 Hz", "G=-0.4,Ph=-13.0"}},
      // The closing tick of the last frequency, seen before etat moves on.
      {"last frequency closed",
       [] {
         G[14] = -21.04F;
         phase[14] = -85.27F;
         // 15 is one past the last index, 14. The frequency line must stay at 50.00 Hz, and the
         // results come from index 14.
         cf = 15;
       },
       {"0 / 3", "Patientez ...", "f = 50.00 Hz", "G=-21.0,Ph=-85.3"}},
      {"done",
       [] { set_state(6); },
       {"Done Bis?", "BP_UP 2* Id. temp", "BP_Down 2* Id. fr",
        "BP_Left Regul."}},
  });
}

// The counterpart of the end of StepTestStates: the same two states, entered from power-up, leave
// the splash instead, so they draw no lines of their own.
TEST(Screens, SplashStaysThroughARegulationStartedFirst) {
  check_screens({
      {"power-up", [] {}, kSplash},
      {"regulating", [] { set_state(7); }, kSplash},
      {"stopped", [] { set_state(8); }, kSplash},
  });
}

TEST(Screens, SplashStaysWithTheRegulationButton) {
  sim::Bench bench;
  // Goes through the button rather than writing the state. The duration is 0 because the script
  // sets the length, 1.9 s in all, and the screen is read 400 ms after the press.
  const auto r = run_for(bench, 0, "wait 1500ms; press regul; wait 400ms");
  ASSERT_TRUE(r.ok()) << r.detail;
  const Lines during = sim::read_oled_lines(bench.oled);
  EXPECT_EQ(during, kSplash);
}

// A display that never acknowledges stays dark; the loop keeps running
// and keeps trying every pass.
TEST(Screens, SilentDisplayStaysDarkAndTheLoopGoesOn) {
  sim::Bench bench;
  bench.chip.i2c1.faults().no_acknowledge = true;
  std::uint64_t nacks_at_1s = 0;
  // Samples the count halfway, so that the two seconds can be compared.
  sim::Timer probe(bench.machine().scheduler(),
                   [&] { nacks_at_1s = bench.chip.i2c1.nacks(); });
  // Armed from the power-up hook, so that the second is counted within the run itself.
  bench.add_power_up([&] { probe.arm_at(kSecond); });
  const auto r = run_for(bench, 2 * kSecond);
  ASSERT_TRUE(r.ok()) << r.detail;
  EXPECT_FALSE(bench.oled.any_lit());
  EXPECT_EQ(bench.oled.transfer_count(), 0U);
  // A full frame takes 32 transfers, each refused once at its address. More than 32 in either
  // second means that the loop goes on sending after a whole frame has failed.
  EXPECT_GT(nacks_at_1s, 32U);
  EXPECT_GT(bench.chip.i2c1.nacks(), nacks_at_1s + 32U);
}

} // namespace

// ------------------------------------------------------------ panel text

bool has_unknown_cell(const Lines &lines) {
  // "Bis?" is the instrument's own question mark; a torn cell reads as one
  // too, so only lines outside the finished screens count.
  for (const std::string &l : lines) {
    if (l.find('?') != std::string::npos &&
        l.find("Bis?") == std::string::npos) {
      return true;
    }
  }
  return false;
}

// The harmonic test redraws its screen back to back while its counters
// move: at the end of every transfer, the RAM read as it stands is torn
// now and then, and the text of whole drawings never is.
TEST(PanelText, ALineIsReadOnlyOnceEveryTransferDrawingItHasArrived) {
  sim::Bench bench;
  int raw_torn = 0, text_torn = 0, transfers = 0;
  std::set<std::string> first_lines;
  bench.oled.on_transfer_end([&](std::uint8_t) {
    ++transfers;
    raw_torn += has_unknown_cell(sim::read_oled_lines(bench.oled)) ? 1 : 0;
    text_torn += has_unknown_cell(bench.panel_text.lines()) ? 1 : 0;
    first_lines.insert(bench.panel_text.lines()[0]);
  });
  const auto r = run_for(bench, 1500 * kMillisecond,
                         "wait 700ms; press down; wait 100ms; press down");
  ASSERT_TRUE(r.ok()) << r.detail;
  EXPECT_GT(raw_torn, 10) << "the fixture catches no redraw half-way";
  EXPECT_EQ(text_torn, 0) << "of " << transfers << " transfers";
  // The text still follows the counters, drawing by drawing.
  EXPECT_GT(first_lines.size(), 5U);
  EXPECT_EQ(bench.panel_text.lines()[1], "Patientez ...");
}

// A run that ends in the middle of a redraw shows the last whole text.
TEST(PanelText, TheLastWholeDrawingIsWhatARunEndingMidRedrawShows) {
  for (const int ms : {1100, 1103, 1106, 1109, 1112, 1115}) {
    sim::Bench bench;
    const auto r = run_for(bench, ms * kMillisecond,
                           "wait 700ms; press down; wait 100ms; press down");
    ASSERT_TRUE(r.ok()) << r.detail;
    EXPECT_FALSE(has_unknown_cell(bench.panel_text.lines())) << ms << " ms";
    EXPECT_EQ(bench.panel_text.lines()[2], "f = 0.20 Hz") << ms << " ms";
  }
}

// After a power-up the panel is dark and its text blank until drawn.
TEST(PanelText, PowerUpBlanksTheText) {
  sim::Bench bench;
  ASSERT_TRUE(run_for(bench, kSecond).ok());
  EXPECT_EQ(bench.panel_text.lines(), kSplash);
  bench.power_up();
  for (const std::string &line : bench.panel_text.lines()) {
    EXPECT_EQ(line, "");
  }
}

// ---------------------------------------------------------- command line

namespace {

TEST(CommandLine, ScreenAsPictureAndText) {
  const std::string dir = VELTRANO_BINARY_DIR;
  const std::string png = dir + "/screen_test.png";
  const std::string json = dir + "/screen_test.json";
  // A picture left by an earlier run must not satisfy the checks below.
  std::remove(png.c_str());
  int status = -1;
  const std::string out = run_sim(
      "--until 1s --screen-text --screen " + png + " --json " + json, status);
  ASSERT_EQ(status, 0) << out;
  for (const std::string &line : kSplash) {
    EXPECT_NE(out.find("  " + line + "\n"), std::string::npos) << out;
  }
  EXPECT_NE(out.find("\u2580"), std::string::npos) << "no lit pixel drawn";

  std::ifstream in(png, std::ios::binary);
  // The signature takes 8 bytes, the first chunk's length and type 4 each, then width and height 4
  // each: 24 in all.
  std::string head(24, '\0');
  in.read(head.data(), 24);
  ASSERT_TRUE(in) << png;
  EXPECT_EQ(head.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // PNG numbers are stored high byte first. Going through uint8_t keeps a byte above 0x7F from
  // being sign-extended where char is signed.
  auto be32 = [&](int at) {
    return (unsigned(uint8_t(head[at])) << 24) |
           (unsigned(uint8_t(head[at + 1])) << 16) |
           (unsigned(uint8_t(head[at + 2])) << 8) |
           unsigned(uint8_t(head[at + 3]));
  };
  EXPECT_GE(be32(16), 128U * 3); // scaled so a person can read it
  EXPECT_GE(be32(20), 64U * 3);

  std::ifstream js(json);
  const nlohmann::json j = nlohmann::json::parse(js);
  // At least the blank frame of the initialisation and one from the operator loop.
  EXPECT_GE(j["display"]["updates"].get<int>(), 2);
  EXPECT_EQ(j["display"]["nacks"].get<int>(), 0);
  EXPECT_TRUE(j["display"]["on"].get<bool>());
}

TEST(CommandLine, ScreenThatCannotBeWritten) {
  int status = -1;
  const std::string out =
      run_sim("--until 200ms --screen /nonexistent/dir/screen.png", status);
  // The same status as for a refused command line, not the 1 that a full disk gives.
  EXPECT_EQ(status, 2);
  EXPECT_NE(out.find("/nonexistent/dir/screen.png"), std::string::npos) << out;
}

} // namespace

// A glyph whose rightmost dots land on the glass's last column (127) shows
// them there; one that would start where the controller's RAM has no room
// for its width is refused.
TEST(DisplayDriver, GlyphOnTheLastColumnOfTheGlass) {
  sim::Bench bench;
  start_display(bench);
  // The font keeps its seventh column blank as spacing: take a glyph with
  // dots in its sixth, so that column 127 is seen lit.
  char ch = 0;
  // Stops at the first character with a dot in its sixth column; the break leaves the inner loop,
  // and the test on ch ends the outer one.
  for (int c = 33; c < 127 && ch == 0; ++c) {
    for (int r = 0; r < 10; ++r) {
      if ((Font7x10[(c - 32) * 10 + r] << 5) & 0x8000U) {
        ch = static_cast<char>(c);
        break;
      }
    }
  }
  ASSERT_NE(ch, 0);
  const uint16_t *g = &Font7x10[(ch - 32) * 10];
  struct Case {
    uint8_t x;
    bool drawn;
  };
  // From 121 the sixth column falls on 126, and from 122 on 127, the edge of the glass. At 123 the
  // cell would end at 123 + 7 = 130, which the driver refuses.
  for (const Case c : {Case{121, true}, Case{122, true}, Case{123, false}}) {
    char returned = 0;
    bench.call([&] {
      ssd1306_Fill(Black);
      ssd1306_SetCursor(c.x, 20);
      returned = ssd1306_WriteChar(ch, Font_7x10, White);
      ssd1306_UpdateScreen();
    });
    // A refused glyph returns 0 instead of the character.
    EXPECT_EQ(returned, c.drawn ? ch : 0) << "at x " << int(c.x);
    for (int x = 100; x < 128; ++x) {
      for (int y = 20; y < 30; ++y) {
        // Tested before the shift in the next statement, so the shift count stays between 0 and 6.
        const bool in_cell = c.drawn && x >= c.x && x < c.x + 7;
        const bool expected =
            in_cell && ((g[y - 20] << (x - c.x)) & 0x8000U) != 0;
        ASSERT_EQ(bench.oled.lit(x, y), expected)
            << ch << " from x " << int(c.x) << " at " << x << "," << y;
      }
    }
  }
}
