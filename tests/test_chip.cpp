// The chip as the device header describes it: every block's registers at
// power-up, and flag rules the firmware's start-up relies on.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "chip/chip.h"
#include "core/address_map.h"
#include "stm32f334x8_tables.h"

namespace {

// A bare chip (no bench drives its pins) after power-up.
class ChipTest : public ::testing::Test {
protected:
  ChipTest() {
    chip.power_up();
  }
  // Runs register accesses made on the chip's bus; a stop fails the test.
  void on_bus(const std::function<void()> &body) {
    try {
      body();
    } catch (const sim::RunEnded &e) {
      FAIL() << sim::stop_reason_name(e.reason) << ": " << e.detail;
    }
  }
  std::uint32_t read(std::uint32_t address) {
    return chip.machine.read(address, 4);
  }
  void write(std::uint32_t address, std::uint32_t value) {
    chip.machine.write(address, value, 4);
  }
  void enable_every_clock() {
    write(RCC_BASE + offsetof(RCC_TypeDef, AHBENR), 0xFFFFFFFFU);
    write(RCC_BASE + offsetof(RCC_TypeDef, APB1ENR), 0xFFFFFFFFU);
    write(RCC_BASE + offsetof(RCC_TypeDef, APB2ENR), 0xFFFFFFFFU);
  }

  sim::Chip chip;
};

bool is_rcc(const DeviceResetValue &r) {
  return r.address - RCC_BASE < 0x400U;
}

// An input data register shows the pins' levels, not a reset value.
bool is_pin_levels(const DeviceResetValue &r) {
  const std::string name = r.name;
  return name.size() > 4 && name.compare(name.size() - 4, 4, "_IDR") == 0;
}

TEST_F(ChipTest, EveryRegisterPowersUpToTheDeviceHeadersResetValue) {
  on_bus([&] {
    // The clock controller first: enabling the other blocks changes it.
    for (const DeviceResetValue &r : kDeviceResetValues) {
      if (is_rcc(r)) {
        EXPECT_EQ(read(r.address), r.value) << r.name;
      }
    }
    enable_every_clock();
    for (const DeviceResetValue &r : kDeviceResetValues) {
      if (!is_rcc(r) && !is_pin_levels(r)) {
        EXPECT_EQ(read(r.address), r.value) << r.name;
      }
    }
  });
}

// The DMA flags of channel 1 after each item of a transfer of `count`
// items from the converter's data register.
struct DmaCase {
  const char *name;
  std::uint32_t count;
  std::uint32_t flags_after_each[3]; // GIF, TCIF, HTIF, TEIF from bit 0
};

// Names a case by its name, in test listings as in CTest's names.
void PrintTo(const DmaCase &c, std::ostream *os) {
  *os << c.name;
}

class DmaFlags : public ChipTest,
                 public ::testing::WithParamInterface<DmaCase> {};

TEST_P(DmaFlags, HalfAndWholeTransferFlagsRiseWhenTheChipRaisesThem) {
  const DmaCase &c = GetParam();
  alignas(4) std::uint16_t buffer[4] = {};
  on_bus([&] {
    enable_every_clock();
    const std::uint32_t ch = DMA1_Channel1_BASE;
    write(ch + offsetof(DMA_Channel_TypeDef, CPAR),
          ADC1_BASE + offsetof(ADC_TypeDef, DR));
    write(ch + offsetof(DMA_Channel_TypeDef, CMAR),
          sim::memory_bus_address(buffer));
    write(ch + offsetof(DMA_Channel_TypeDef, CNDTR), c.count);
    write(ch + offsetof(DMA_Channel_TypeDef, CCR),
          DMA_CCR_EN | DMA_CCR_MINC | (1U << DMA_CCR_PSIZE_Pos) |
              (1U << DMA_CCR_MSIZE_Pos));
    for (std::uint32_t i = 0; i < c.count; ++i) {
      EXPECT_TRUE(chip.dma1.request(1).transferred);
      EXPECT_EQ(chip.dma1.flags(1), c.flags_after_each[i])
          << "after item " << i + 1;
    }
  });
}

constexpr std::uint32_t kGif = DMA_ISR_GIF1, kTc = DMA_ISR_TCIF1,
                        kHt = DMA_ISR_HTIF1;

INSTANTIATE_TEST_SUITE_P(
    Counts, DmaFlags,
    ::testing::Values(
        // One item is half and all of the transfer at once.
        DmaCase{"one_item", 1, {kGif | kHt | kTc}},
        DmaCase{"two_items", 2, {kGif | kHt, kGif | kHt | kTc}},
        DmaCase{"three_items", 3, {0, kGif | kHt, kGif | kHt | kTc}}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace

namespace {

// What the reference manual says the chip does with a wrong sequence.
class ChipRules : public ChipTest {
protected:
  // The reason a run of `body` stops, None if it returns.
  sim::StopReason stop_of(const std::function<void()> &body) {
    try {
      body();
    } catch (const sim::RunEnded &e) {
      detail = e.detail;
      return e.reason;
    }
    return sim::StopReason::None;
  }
  std::string detail;
};

constexpr std::uint32_t kAdcCr = ADC1_BASE + offsetof(ADC_TypeDef, CR);

TEST_F(ChipRules, RegulatorStraightFromDisabledToEnabledStopsTheRun) {
  const auto reason = stop_of([&] {
    enable_every_clock();
    write(kAdcCr, ADC_CR_ADVREGEN); // 10 to 01
  });
  EXPECT_EQ(reason, sim::StopReason::RegisterMisuse);
  EXPECT_NE(detail.find("intermediate"), std::string::npos) << detail;
}

TEST_F(ChipRules, RegulatorThroughItsIntermediateStateTurnsOn) {
  EXPECT_EQ(stop_of([&] {
              enable_every_clock();
              write(kAdcCr, 0); // 10 to 00
              write(kAdcCr, ADC_CR_ADVREGEN);
              EXPECT_EQ(read(kAdcCr) & (ADC_CR_ADVREGEN | ADC_CR_DEEPPWD),
                        ADC_CR_ADVREGEN);
            }),
            sim::StopReason::None)
      << detail;
}

// A field written while the USART is enabled keeps its value; written while
// it is disabled, it takes the new one.
struct LockedField {
  const char *name;
  std::uint32_t offset;
  std::uint32_t value;
};

void PrintTo(const LockedField &f, std::ostream *os) {
  *os << f.name;
}

class UsartLocked : public ChipRules,
                    public ::testing::WithParamInterface<LockedField> {};

TEST_P(UsartLocked, WritesWhileEnabledAreIgnored) {
  const LockedField &f = GetParam();
  const std::uint32_t reg = USART2_BASE + f.offset;
  const std::uint32_t cr1 = USART2_BASE + offsetof(USART_TypeDef, CR1);
  on_bus([&] {
    enable_every_clock();
    write(cr1, USART_CR1_UE);
    const std::uint32_t before = read(reg);
    write(reg, read(reg) | f.value);
    EXPECT_EQ(read(reg), before) << "written while enabled";
    write(cr1, 0);
    write(reg, read(reg) | f.value);
    EXPECT_EQ(read(reg) & f.value, f.value) << "written while disabled";
  });
}

INSTANTIATE_TEST_SUITE_P(
    Fields, UsartLocked,
    ::testing::Values(
        LockedField{"baud", offsetof(USART_TypeDef, BRR), 0x0045U},
        LockedField{"oversampling", offsetof(USART_TypeDef, CR1),
                    USART_CR1_OVER8},
        LockedField{"word_length", offsetof(USART_TypeDef, CR1), USART_CR1_M},
        LockedField{"parity", offsetof(USART_TypeDef, CR1), USART_CR1_PCE},
        LockedField{"stop_bits", offsetof(USART_TypeDef, CR2),
                    2U << USART_CR2_STOP_Pos},
        LockedField{"overrun_disable", offsetof(USART_TypeDef, CR3),
                    USART_CR3_OVRDIS}),
    [](const auto &info) { return std::string(info.param.name); });

// TIM17 channel 1 on PB9 (AF1), the pin held high from outside.
class PwmRelease : public ChipRules {
protected:
  void set_up_output() {
    enable_every_clock();
    const std::uint32_t port = GPIOB_BASE;
    write(port + offsetof(GPIO_TypeDef, MODER), GPIOB_MODER_RESET | (2U << 18));
    write(port + offsetof(GPIO_TypeDef, AFR[1]), 1U << 4);
    chip.gpiob.drive_input(9, true);
    write(tim + offsetof(TIM_TypeDef, CCMR1), 4U << TIM_CCMR1_OC1M_Pos);
  }
  static constexpr std::uint32_t tim = TIM17_BASE;
};

TEST_F(PwmRelease, DisabledOutputLeavesThePinToTheBoard) {
  on_bus([&] {
    set_up_output();
    // Forced inactive and enabled: the timer drives the pin low.
    write(tim + offsetof(TIM_TypeDef, CCER), TIM_CCER_CC1E);
    write(tim + offsetof(TIM_TypeDef, BDTR), TIM_BDTR_MOE);
    EXPECT_FALSE(chip.gpiob.level(9));
    // Channel off: released, the pin shows what holds it from outside.
    write(tim + offsetof(TIM_TypeDef, CCER), 0);
    EXPECT_TRUE(chip.gpiob.level(9));
    // Main output off with OSSI clear (the firmware's set-up): released too.
    write(tim + offsetof(TIM_TypeDef, CCER), TIM_CCER_CC1E);
    write(tim + offsetof(TIM_TypeDef, BDTR), 0);
    EXPECT_TRUE(chip.gpiob.level(9));
  });
}

TEST_F(PwmRelease, IdleStateKeepsThePinDriven) {
  on_bus([&] {
    set_up_output();
    write(tim + offsetof(TIM_TypeDef, CCER), TIM_CCER_CC1E);
    // Main output off, OSSI set, OIS1 clear: the idle level, low.
    write(tim + offsetof(TIM_TypeDef, BDTR), TIM_BDTR_OSSI);
    EXPECT_FALSE(chip.gpiob.level(9));
  });
}

} // namespace
