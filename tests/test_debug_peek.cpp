// A debugger's read of a peripheral register leaves the peripheral as it
// was: flags a read clears stay set, FIFOs keep their data. The firmware's
// own read, after it, still sees and clears them.
#include <functional>

#include "adc.h"
#include "bench_fixture.h"
#include "dma.h"
#include "gpio.h"
#include "spi.h"
#include "usart.h"

namespace {

using namespace testing_bench;

// One register whose read has a side effect. set_up brings the bench to the point where the flag
// is up; flag must look at it without disturbing it, so the cases below use peek for that.
struct PeekCase {
  const char *what;
  std::uint32_t address; // the register the debugger reads
  unsigned width;
  std::function<void(sim::Bench &)> set_up; // leaves the flag set
  // The flag a read clears, as the firmware reads it.
  std::function<bool(sim::Machine &)> flag;
};

void PrintTo(const PeekCase &c, std::ostream *os) {
  *os << c.what;
}

class DebugPeek : public ::testing::TestWithParam<PeekCase> {};

// Peeks twice, then performs a real bus read of the same register. The real read has to clear the
// flag, which proves that the case has a side effect for peek to avoid.
TEST_P(DebugPeek, LeavesTheRegisterAsItWas) {
  const PeekCase &c = GetParam();
  sim::Bench bench;
  start_platform(bench);
  c.set_up(bench);
  sim::Machine &m = bench.machine();
  const sim::Time before = m.now();
  // The access counter would give away a peek that went over the bus as an ordinary read.
  const std::uint64_t accesses = m.accesses();
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  // Had the first peek cleared a flag in the register or taken an entry from a FIFO, the second
  // could return something else.
  ASSERT_TRUE(m.peek(c.address, c.width, first));
  ASSERT_TRUE(m.peek(c.address, c.width, second));
  EXPECT_EQ(first, second);
  EXPECT_EQ(m.now(), before); // no bench time for the debugger
  EXPECT_EQ(m.accesses(), accesses);
  // Both start at the value that fails, so a body that did not run cannot pass.
  bool set_after_peek = false;
  bool set_after_read = true;
  std::uint32_t read = 0;
  // The order is the test: flag after the peeks, the read itself, flag after the read.
  run_in_bench(bench, [&] {
    set_after_peek = c.flag(m);
    read = m.read(c.address, c.width);
    set_after_read = c.flag(m);
  });
  EXPECT_TRUE(set_after_peek);
  // The firmware's read returns just what the debugger saw before it.
  EXPECT_EQ(read, first);
  EXPECT_FALSE(set_after_read);
}

constexpr std::uint32_t kSysTickCtrl = 0xE000E010U;

// Each case idles long enough for its event: 2 ms spans the one-millisecond tick, which sets
// COUNTFLAG.
INSTANTIATE_TEST_SUITE_P(
    Table, DebugPeek,
    ::testing::Values(
        PeekCase{"SysTick CTRL keeps COUNTFLAG", kSysTickCtrl, 4,
                 [](sim::Bench &b) { idle_for(b, 2 * kMillisecond); },
                 [](sim::Machine &m) {
                   // Uses peek because an ordinary read of CTRL would clear COUNTFLAG and spoil
                   // the check that follows.
                   std::uint32_t ctrl = 0;
                   m.peek(kSysTickCtrl, 4, ctrl);
                   return (ctrl & SysTick_CTRL_COUNTFLAG_Msk) != 0;
                 }},
        PeekCase{"USART2 RDR keeps RXNE", USART2_BASE + 0x24, 4,
                 [](sim::Bench &b) {
                   run_in_bench(b, [] {
                     MX_GPIO_Init();
                     MX_USART2_UART_Init();
                   });
                   b.terminal.type("A");
                   // A character takes 43.75 us on this link, so it has fully arrived after 100
                   // us.
                   idle_for(b, 100 * kMicrosecond);
                 },
                 [](sim::Machine &m) {
                   // The flag is in ISR, while the read that clears it is of RDR.
                   std::uint32_t isr = 0;
                   m.peek(USART2_BASE + 0x1C, 4, isr);
                   return (isr & USART_ISR_RXNE) != 0;
                 }},
        PeekCase{"SPI1 DR keeps its receive FIFO", SPI1_BASE + 0x0C, 2,
                 [](sim::Bench &b) {
                   run_in_bench(b, [] {
                     MX_GPIO_Init();
                     MX_SPI1_Init();
                     // HAL_SPI_Init leaves the peripheral disabled until a first HAL transfer;
                     // writing DR directly needs SPE set by hand.
                     SPI1->CR1 = SPI1->CR1 | SPI_CR1_SPE;
                     // Two bytes: RXNE waits for 16 bits (FRXTH clear).
                     SPI1->DR = 0x55AA;
                   });
                   // SPI receives while it sends, so clocking out two bytes puts two into the
                   // receive FIFO.
                   idle_for(b, 100 * kMicrosecond);
                 },
                 [](sim::Machine &m) {
                   std::uint32_t sr = 0;
                   m.peek(SPI1_BASE + 0x08, 4, sr);
                   return (sr & SPI_SR_RXNE) != 0;
                 }},
        PeekCase{"ADC1 DR keeps EOC", ADC1_BASE + 0x40, 4,
                 [](sim::Bench &b) {
                   // A constant input keeps the conversion result independent of the rest of the
                   // bench.
                   b.chip.adc1.connect_input(6, [] { return 1.0; });
                   run_in_bench(b, [] {
                     MX_GPIO_Init();
                     MX_DMA_Init();
                     MX_ADC1_Init();
                     // Masked so that the completion interrupt of the first transfer cannot run
                     // firmware code between the two conversions.
                     __disable_irq();
                     // Static because the DMA writes to it after this lambda has returned.
                     static uint16_t buffer[2];
                     // With a length of 1 the transfer is used up by the first conversion.
                     HAL_ADC_Start_DMA(&hadc1, (uint32_t *)&buffer[0], 1);
                   });
                   idle_for(b, 10 * kMicrosecond);
                   // The DMA took the first result; nothing takes this one.
                   run_in_bench(b, [] {
                     // Starts another conversion without arming the DMA again, so EOC stays up
                     // until something reads DR.
                     const uint32_t cr = ADC1->CR;
                     ADC1->CR = cr | ADC_CR_ADSTART;
                   });
                   idle_for(b, 10 * kMicrosecond);
                 },
                 [](sim::Machine &m) {
                   std::uint32_t isr = 0;
                   m.peek(ADC1_BASE + 0x00, 4, isr);
                   return (isr & ADC_ISR_EOC) != 0;
                 }}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

TEST(DebugPeekBus, UnimplementedAddressesAreRefusedWithoutEndingTheRun) {
  sim::Bench bench;
  start_platform(bench);
  std::uint32_t v = 0;
  // A hole inside a block reads 0, as the chip's bus gives it.
  v = 1;
  EXPECT_TRUE(bench.machine().peek(0xE000E600U, 4, v));
  EXPECT_EQ(v, 0U);
  EXPECT_FALSE(bench.machine().peek(0x60000000U, 4, v)); // no region
  EXPECT_FALSE(bench.machine().poke(0x60000000U, 0, 4));
  EXPECT_TRUE(bench.machine().peek(kSysTickCtrl, 4, v));
}

} // namespace
