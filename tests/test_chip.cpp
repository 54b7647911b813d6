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
