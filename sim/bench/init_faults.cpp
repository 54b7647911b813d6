/*
 * Holds a constant table that pairs start-up calls with a hardware misbehaviour that makes them
 * fail, and the lookups over it. An entry does nothing by itself: its function is handed a bench
 * when a caller runs it, and sets a fault field in one of that bench's chip models. Register
 * faults are given as a place in the model's block, a mask and a value for the masked bits. The
 * lookups point into the static table, so their results outlive the call.
 */
#include "init_faults.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "bench.h"
#include "stm32f334x8_regs.h"

namespace sim {
namespace {

// Bits of one register stuck at `value` after its first `held` writes.
StuckBits stuck(std::uint32_t offset, std::uint32_t mask, std::uint32_t value,
                unsigned held = 0) {
  // The value is given already shifted to its place under the mask. With held at 0 the bits are
  // stuck from the first write on.
  return {offset, mask, value, held};
}

// Offsets within each model's block, from the device's register layout.
// DMA1's block holds its channels; ADC1's holds the common registers.
constexpr std::uint32_t kDmaCcr1 =
    DMA1_Channel1_BASE - DMA1_BASE + offsetof(DMA_Channel_TypeDef, CCR);
// The converter's own registers start its block, so the structure offset is enough; the common
// registers below also need the distance between the two bases.
constexpr std::uint32_t kAdcCfgr = offsetof(ADC_TypeDef, CFGR);
constexpr std::uint32_t kAdcSqr1 = offsetof(ADC_TypeDef, SQR1);
constexpr std::uint32_t kAdcComCcr =
    ADC12_COMMON_BASE - ADC1_BASE + offsetof(ADC_Common_TypeDef, CCR);
constexpr std::uint32_t kSpiCr1 = offsetof(SPI_TypeDef, CR1);
constexpr std::uint32_t kTimCr2 = offsetof(TIM_TypeDef, CR2),
                        kTimSmcr = offsetof(TIM_TypeDef, SMCR),
                        kTimCcmr1 = offsetof(TIM_TypeDef, CCMR1),
                        kTimArr = offsetof(TIM_TypeDef, ARR),
                        kTimBdtr = offsetof(TIM_TypeDef, BDTR);

// Names must stay unique, since a search stops at the first match. The number in an entry is a
// running total of enabled clocks, not an index: 2 means DMA1 and ADC12 are on, 7 means the list
// is complete up to USART2.
const InitFault kFaults[] = {
    {"pll-never-locks", "HAL_RCC_OscConfig", "the PLL never locks", 0,
     [](Bench &b) { b.chip.rcc.faults().pll_never_locks = true; }},
    {"hsi-not-ready", "HAL_RCC_ClockConfig",
     "the HSI never reports ready for the clock switch", 0,
     [](Bench &b) { b.chip.rcc.faults().hsi_never_ready = true; }},
    {"kernel-clock-ignored", "HAL_RCCEx_PeriphCLKConfig",
     "the I2C1 and converter clock selections do not stick", 0,
     [](Bench &b) { b.chip.rcc.faults().clock_selection_ignored = true; }},
    {"dma-config-lost", "HAL_DMA_Init",
     "channel 1 loses its memory-increment bit", 2,
     [](Bench &b) {
       b.chip.dma1.faults().stuck = stuck(kDmaCcr1, DMA_CCR_MINC, 0);
     }},
    {"adc-config-lost", "HAL_ADC_Init",
     "the converter loses its overrun mode setting", 2,
     [](Bench &b) {
       b.chip.adc1.faults().stuck = stuck(kAdcCfgr, ADC_CFGR_OVRMOD, 0);
     }},
    {"adc-pair-stuck", "HAL_ADCEx_MultiModeConfigChannel",
     "the converter pair stays in a dual mode", 2,
     [](Bench &b) {
       // Here 0 would mean independent converters, so the stuck value has to be non-zero, moved up
       // to the field's position.
       b.chip.adc1.faults().stuck =
           stuck(kAdcComCcr, ADC_CCR_DUAL, 1U << ADC_CCR_DUAL_Pos);
     }},
    {"adc-sequence-lost", "HAL_ADC_ConfigChannel",
     "the regular sequence keeps channel 0 first", 2,
     [](Bench &b) {
       b.chip.adc1.faults().stuck = stuck(kAdcSqr1, ADC_SQR1_SQ1, 0);
     }},
    {"i2c-timing-ignored", "HAL_I2C_Init", "I2C1 ignores its timing register",
     3, [](Bench &b) { b.chip.i2c1.faults().timing_writes_ignored = true; }},
    {"i2c-analog-filter-stuck", "HAL_I2CEx_ConfigAnalogFilter",
     "the analog filter stays off", 3,
     [](Bench &b) { b.chip.i2c1.faults().analog_filter_stuck_off = true; }},
    {"i2c-digital-filter-stuck", "HAL_I2CEx_ConfigDigitalFilter",
     "the digital filter stays at 15", 3,
     [](Bench &b) { b.chip.i2c1.faults().digital_filter_stuck = true; }},
    {"spi-mode-fault", "HAL_SPI_Init",
     "SPI1 falls back to slave mode (mode fault)", 4,
     [](Bench &b) {
       b.chip.spi1.faults().stuck = stuck(kSpiCr1, SPI_CR1_MSTR, 0);
     }},
    {"tim2-time-base-lost", "HAL_TIM_Base_Init (TIM2)",
     "TIM2's auto-reload register reads 0", 5,
     [](Bench &b) {
       b.chip.tim2.faults().stuck = stuck(kTimArr, 0xFFFFFFFFU, 0);
     }},
    {"tim2-slave-mode-stuck", "HAL_TIM_ConfigClockSource",
     "TIM2 stays in external clock mode", 5,
     [](Bench &b) {
       b.chip.tim2.faults().stuck = stuck(kTimSmcr, TIM_SMCR_SMS, TIM_SMCR_SMS);
     }},
    {"tim2-trigger-stuck", "HAL_TIMEx_MasterConfigSynchronization",
     "TIM2's trigger output stays on the update event", 5,
     [](Bench &b) {
       // Value 2 in this field selects the update event: with the field at bit 4, the stuck bits
       // read 0x20.
       b.chip.tim2.faults().stuck =
           stuck(kTimCr2, TIM_CR2_MMS, 2U << TIM_CR2_MMS_Pos);
     }},
    {"tim17-time-base-lost", "HAL_TIM_Base_Init (TIM17)",
     "TIM17's auto-reload register reads 0", 6,
     [](Bench &b) {
       b.chip.tim17.faults().stuck = stuck(kTimArr, 0xFFFFU, 0);
     }},
    {"tim17-time-base-lost-later", "HAL_TIM_PWM_Init",
     "TIM17's auto-reload register reads 0 after its first write", 6,
     [](Bench &b) {
       // The last argument lets one write through: the base set-up keeps its value and succeeds,
       // and the next write of the register, in the PWM set-up, is the one that is lost.
       b.chip.tim17.faults().stuck = stuck(kTimArr, 0xFFFFU, 0, 1);
     }},
    {"tim17-channel-mode-lost", "HAL_TIM_PWM_ConfigChannel",
     "TIM17 channel 1 stays frozen (output compare mode 0)", 6,
     [](Bench &b) {
       b.chip.tim17.faults().stuck = stuck(kTimCcmr1, TIM_CCMR1_OC1M, 0);
     }},
    {"tim17-break-locked", "HAL_TIMEx_ConfigBreakDeadTime",
     "TIM17's break and dead-time register is locked at level 3", 6,
     [](Bench &b) {
       b.chip.tim17.faults().stuck =
           stuck(kTimBdtr, TIM_BDTR_LOCK, TIM_BDTR_LOCK);
     }},
    {"usart-no-teack", "HAL_UART_Init",
     "USART2 never acknowledges its transmitter enable", 7,
     [](Bench &b) { b.chip.usart2.faults().enable_never_acknowledged = true; }},
};

} // namespace

std::span<const InitFault> init_faults() {
  return kFaults;
}

// The comparison is by text, exact and case-sensitive. The result points into the table, so the
// caller must not free it.
const InitFault *find_init_fault(const std::string &name) {
  const auto *it = std::ranges::find_if(
      kFaults, [&name](const InitFault &f) { return name == f.name; });
  return it == std::end(kFaults) ? nullptr : it;
}

std::string init_fault_names() {
  std::string names;
  for (const InitFault &f : kFaults) {
    // The text is still empty before the first name, so the separator goes between names and none
    // leads or trails.
    names += names.empty() ? "" : ", ";
    names += f.name;
  }
  return names;
}

} // namespace sim
