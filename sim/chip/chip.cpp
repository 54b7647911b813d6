/*
 * Assembles the chip: the constructor wires the models to one another, then walks kBlocks to put
 * each one on the machine's bus with its clock gate and interrupt lines. A table row reaches its
 * model through a function taking the Chip, so the constant table holds no object addresses and
 * blocks() needs no Chip. Clock rates and gates are handed over as callbacks that ask the RCC
 * model when called, so they follow what the firmware last wrote there.
 */
#include "chip.h"

#include <iterator>

#include "cortex_m4.h"
#include "stm32f334x8_regs.h"

extern "C" {
typedef void (*FirmwareVector)(void);
// Declared without a bound, as only its address is used, by set_vector_table in the constructor.
extern const FirmwareVector g_pfnVectors[];
}

namespace sim {
namespace {

// Each member pointer makes a separate plain function with the signature BlockRow::model wants,
// and the return type turns the models' different classes into one. `&model<&Chip::rcc>`, for
// instance, is a function returning chip.rcc as a Peripheral.
template <auto Member> Peripheral &model(Chip &chip) {
  return chip.*Member;
}
// The same for the parts inside `debug`. A member pointer cannot name a member of a member, so the
// step through chip.debug is written out here.
template <auto Part> Peripheral &debug_block(Chip &chip) {
  return chip.debug.*Part;
}

constexpr std::uint32_t k1K = 0x400;
constexpr std::uint32_t kScsSize = 0x1000;
constexpr Rcc::Bus kAhb = Rcc::Bus::Ahb, kApb1 = Rcc::Bus::Apb1,
                   kApb2 = Rcc::Bus::Apb2;

// The one list of the blocks on the bus. Bases and interrupt numbers come
// from the generated device header; the interrupt lines are the ones each
// model drives, in its own order (see the model's header).
constexpr BlockRow kBlocks[] = {
    // name, base, size, model, clock-enable bit, interrupt lines
    {"SCS", SCS_BASE, kScsSize, &model<&Chip::scs>, {}, {}},
    {"DWT",
     DebugUnit::kDwtBase,
     DebugUnit::kBlockSize,
     &debug_block<&DebugUnit::dwt>,
     {},
     {}},
    {"FPB",
     DebugUnit::kFpbBase,
     DebugUnit::kBlockSize,
     &debug_block<&DebugUnit::fpb>,
     {},
     {}},
    {"ROM table",
     DebugUnit::kRomTableBase,
     DebugUnit::kBlockSize,
     &debug_block<&DebugUnit::rom_table>,
     {},
     {}},
    {"RCC", RCC_BASE, k1K, &model<&Chip::rcc>, {}, {}},
    {"FLASH",
     FLASH_R_BASE,
     k1K,
     &model<&Chip::flash>,
     {kAhb, RCC_AHBENR_FLITFEN},
     {}},
    {"PWR", PWR_BASE, k1K, &model<&Chip::pwr>, {kApb1, RCC_APB1ENR_PWREN}, {}},
    {"SYSCFG",
     SYSCFG_BASE,
     k1K,
     &model<&Chip::syscfg>,
     {kApb2, RCC_APB2ENR_SYSCFGEN},
     {}},
    // EXTI is always clocked.
    {"EXTI",
     EXTI_BASE,
     k1K,
     &model<&Chip::exti>,
     {},
     {EXTI0_IRQn, EXTI1_IRQn, EXTI2_TSC_IRQn, EXTI3_IRQn, EXTI4_IRQn,
      EXTI9_5_IRQn, EXTI15_10_IRQn}},
    {"GPIOA",
     GPIOA_BASE,
     k1K,
     &model<&Chip::gpioa>,
     {kAhb, RCC_AHBENR_IOPAEN},
     {}},
    {"GPIOB",
     GPIOB_BASE,
     k1K,
     &model<&Chip::gpiob>,
     {kAhb, RCC_AHBENR_IOPBEN},
     {}},
    {"GPIOC",
     GPIOC_BASE,
     k1K,
     &model<&Chip::gpioc>,
     {kAhb, RCC_AHBENR_IOPCEN},
     {}},
    {"GPIOD",
     GPIOD_BASE,
     k1K,
     &model<&Chip::gpiod>,
     {kAhb, RCC_AHBENR_IOPDEN},
     {}},
    {"USART2",
     USART2_BASE,
     k1K,
     &model<&Chip::usart2>,
     {kApb1, RCC_APB1ENR_USART2EN},
     {}},
    {"I2C1",
     I2C1_BASE,
     k1K,
     &model<&Chip::i2c1>,
     {kApb1, RCC_APB1ENR_I2C1EN},
     {}},
    {"TIM2",
     TIM2_BASE,
     k1K,
     &model<&Chip::tim2>,
     {kApb1, RCC_APB1ENR_TIM2EN},
     {TIM2_IRQn}},
    {"TIM17",
     TIM17_BASE,
     k1K,
     &model<&Chip::tim17>,
     {kApb2, RCC_APB2ENR_TIM17EN},
     {}},
    {"DMA1",
     DMA1_BASE,
     k1K,
     &model<&Chip::dma1>,
     {kAhb, RCC_AHBENR_DMAEN},
     {DMA1_Channel1_IRQn, DMA1_Channel2_IRQn, DMA1_Channel3_IRQn,
      DMA1_Channel4_IRQn, DMA1_Channel5_IRQn, DMA1_Channel6_IRQn,
      DMA1_Channel7_IRQn}},
    // ADC1 and the ADC1/ADC2 common registers share one 1 KB block.
    {"ADC1",
     ADC1_BASE,
     k1K,
     &model<&Chip::adc1>,
     {kAhb, RCC_AHBENR_ADC12EN},
     {ADC1_2_IRQn}},
    {"SPI1",
     SPI1_BASE,
     k1K,
     &model<&Chip::spi1>,
     {kApb2, RCC_APB2ENR_SPI1EN},
     {}},
};

// Called through the lambda given to usart2, so a new clock selection shows at the next query. The
// result can be 0 (field value 2), which a caller must not divide by.
std::uint64_t usart2_kernel_hz(const Rcc &rcc) {
  // RCC_CFGR3 USART2SW: PCLK1, SYSCLK, LSE (not fitted), HSI.
  switch ((rcc.cfgr3() & RCC_CFGR3_USART2SW_Msk) >> RCC_CFGR3_USART2SW_Pos) {
  case 1:
    return rcc.sysclk_hz();
  case 2:
    return 0;
  case 3:
    return Rcc::kHsiHz;
  default:
    return rcc.pclk1_hz();
  }
}

} // namespace

// The span refers to a constant with static storage, so it stays valid for the whole run.
std::span<const BlockRow> Chip::blocks() {
  return kBlocks;
}

// Members are built in the order chip.h declares them, and the arguments here rely on it: machine
// comes first, syscfg before exti, the ports before usart2, the timers, i2c1 and spi1, and dma1
// before adc1. The models keep callbacks that capture `this`, one reason a Chip must stay where it
// was built.
Chip::Chip()
    : scs(machine), debug(machine), rcc(machine), pwr(sizeof(PWR_TypeDef)),
      exti(syscfg),
      gpioa(machine, 'A',
            {GPIOA_MODER_RESET, GPIOA_OSPEEDR_RESET, GPIOA_PUPDR_RESET}),
      gpiob(machine, 'B',
            {GPIOB_MODER_RESET, GPIOB_OSPEEDR_RESET, GPIOB_PUPDR_RESET}),
      gpioc(machine, 'C',
            {GPIOC_MODER_RESET, GPIOC_OSPEEDR_RESET, GPIOC_PUPDR_RESET}),
      gpiod(machine, 'D',
            {GPIOD_MODER_RESET, GPIOD_OSPEEDR_RESET, GPIOD_PUPDR_RESET}),
      usart2(machine, gpioa, 2, 3, [this] { return usart2_kernel_hz(rcc); }),
      tim2(machine, rcc, {1, true, false, TIM2_ARR_RESET, nullptr, 0, 0}),
      tim17(machine, rcc, {2, false, true, TIM17_ARR_RESET, &gpiob, 9, 1}),
      dma1(machine), adc1(machine, rcc, dma1),
      i2c1(machine, gpiob, [this] { return rcc.i2c1_hz(); }),
      spi1(machine, {&gpiob, 3, 4, 5}, [this] { return rcc.pclk2_hz(); }) {
  // The debug control registers belong to the SCS, but their state is kept in `debug`.
  scs.attach_debug_unit(&debug);
  machine.set_core_clock_source([this] { return rcc.hclk_hz(); },
                                &rcc.changes());
  machine.exceptions().set_vector_table(g_pfnVectors);
  for (const BlockRow &row : kBlocks) {
    // Left empty for rows whose gate is `{}`, such as RCC and EXTI: ClockGate defaults to
    // AlwaysOn, so there is no enable bit to ask about.
    std::function<bool()> clocked;
    if (row.clock.bus != Rcc::Bus::AlwaysOn) {
      // The gate is copied into the callback, and the enable bit is looked up at each call, so a
      // block goes on or off as the firmware writes the RCC without being attached again.
      clocked = [this, gate = row.clock] {
        return rcc.clock_enabled(gate.bus, gate.bit);
      };
    }
    machine.attach(row.place(), row.model(*this), std::move(clocked));
  }
  // All four ports feed the same EXTI model; on this chip SYSCFG selects which port drives a line,
  // and exti was given syscfg for its part.
  for (GpioPort *p : {&gpioa, &gpiob, &gpioc, &gpiod}) {
    p->connect_exti(&exti);
  }
}

void Chip::power_up() {
  machine.power_up();
}

// Expects 'A' to 'D' in upper case; any other letter gives gpiod.
GpioPort &Chip::port(char letter) {
  switch (letter) {
  case 'A':
    return gpioa;
  case 'B':
    return gpiob;
  case 'C':
    return gpioc;
  default:
    return gpiod;
  }
}

} // namespace sim
