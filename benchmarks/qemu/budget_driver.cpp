#include "budget_driver.h"

#include <math.h>
#include <string.h>

#include "adc.h"
#include "budget_ram_device.h"
#include "dma.h"
#include "gpio.h"
#include "i2c.h"
#include "main.h"
#include "semihost.h"
#include "spi.h"
#include "stm32f3xx_it.h"
#include "tim.h"
#include "usart.h"

extern uint32_t _sidata, _sdata, _edata, _sbss, _ebss, _sstack, _estack;

namespace {

constexpr uint32_t kPaint = 0xC5C5C5C5U;
constexpr uint32_t kIcsrPendStClear = 1U << 25;
constexpr uint16_t kSetPoint = 1500U;

// Lowest stack pointer seen at an interrupt request (the driver's own
// depth) and the deepest stack seen during measured ticks. Outside .bss, so
// the power-ups between the tests keep them.
__attribute__((section(".budget_keep"))) uint32_t *g_lowest_request_sp;
__attribute__((section(".budget_keep"))) uint32_t g_tick_stack_bytes;

void say(const char *text) {
  semihost_write(text);
}

void say_u32(uint32_t value) {
  semihost_write_u32(value);
}

void request(unsigned irq) {
  // A float operation first, so the thread has a live FP context and every
  // exception frame carries it, as under the operator loop.
  float one = 1.0F;
  __asm volatile("vmov.f32 %0, %0" : "+t"(one));
  uint32_t *sp;
  __asm volatile("mov %0, sp" : "=r"(sp));
  if (g_lowest_request_sp == nullptr || sp < g_lowest_request_sp) {
    g_lowest_request_sp = sp;
  }
  NVIC->ISPR[irq >> 5] = 1U << (irq & 31U);
  __DSB();
  __ISB();
}

void measured(unsigned irq) {
  budget_region_begin();
  request(irq);
  budget_region_end();
}

void enable_irq(IRQn_Type irq) {
  HAL_NVIC_SetPriority(irq, 0U, 0U);
  HAL_NVIC_EnableIRQ(irq);
}

// The start-up sequence of the board up to the peripherals, with the time
// base running so that the set-up's waits and delays can end; the clocks
// stay at reset (8 MHz HSI) and the display is left out.
void set_up_board() {
  // Each step is named first, so a wait that never ends shows where.
  ram_device_settle();
  say("set-up: HAL_Init\n");
  (void)HAL_Init();
  say("set-up: MX_GPIO_Init\n");
  MX_GPIO_Init();
  say("set-up: MX_DMA_Init\n");
  MX_DMA_Init();
  say("set-up: MX_ADC1_Init\n");
  MX_ADC1_Init();
  say("set-up: MX_I2C1_Init\n");
  MX_I2C1_Init();
  say("set-up: MX_SPI1_Init\n");
  MX_SPI1_Init();
  say("set-up: MX_TIM2_Init\n");
  MX_TIM2_Init();
  say("set-up: MX_TIM17_Init\n");
  MX_TIM17_Init();
  say("set-up: MX_USART2_UART_Init\n");
  MX_USART2_UART_Init();
  say("set-up: mcp23s08_init\n");
  mcp23s08_init();
  // From here on every cycle belongs to a measured handler.
  SysTick->CTRL = 0U;
  SCB->ICSR = kIcsrPendStClear;
  enable_irq(static_cast<IRQn_Type>(kBaselineIrq));
  enable_irq(EXTI0_IRQn);
  enable_irq(EXTI1_IRQn);
  enable_irq(EXTI2_TSC_IRQn);
  enable_irq(DMA1_Channel1_IRQn);
  enable_irq(TIM2_IRQn);
}

// A button press: the line's pending bit and its interrupt.
void press(uint32_t line, IRQn_Type irq) {
  EXTI->PR1 = line;
  request(static_cast<unsigned>(irq));
  EXTI->PR1 = 0U;
}

void fresh_board() {
  budget_power_up();
  set_up_board();
}

// One tick: the tick handler, then, if it started a conversion, the sample
// handler with the conversion done. Unmeasured when label is null.
void tick(const char *kind, const char *label, uint16_t sample) {
  ram_device_tick_pending();
  if (label != nullptr) {
    say("region ");
    say(kind);
    say(" ");
    say(label);
    say(" tick\n");
    measured(TIM2_IRQn);
  } else {
    request(TIM2_IRQn);
  }
  if (!ram_device_conversion_started()) {
    if (label != nullptr) {
      say("noconversion ");
      say(kind);
      say(" ");
      say(label);
      say("\n");
    }
    return;
  }
  ram_device_conversion_done(sample);
  if (label != nullptr) {
    say("region ");
    say(kind);
    say(" ");
    say(label);
    say(" sample\n");
    measured(DMA1_Channel1_IRQn);
  } else {
    request(DMA1_Channel1_IRQn);
  }
}

void paint_stack();
uint32_t stack_used_bytes();

// The ticks of one test, with the stack painted below the driver so the
// high-water mark is that of the handlers.
void measured_ticks(void (*ticks)()) {
  paint_stack();
  ticks();
  const uint32_t used = stack_used_bytes();
  if (used > g_tick_stack_bytes) {
    g_tick_stack_bytes = used;
  }
}

void baseline() {
  say("region check - call\n");
  budget_region_begin();
  budget_count_check();
  budget_region_end();
  say("region baseline - tick\n");
  measured(kBaselineIrq);
  say("region baseline - sample\n");
  measured(kBaselineIrq);
}

// ------------------------------------------------------------ step test

void step_measured() {
  static const struct {
    int counter;
    const char *label;
  } kTicks[] = {{1, "k=1"}, {2, "k=2"}, {199, "k=199"}, {200, "k=200"}};
  for (const auto &t : kTicks) {
    etat = 2U;
    compteur_Acq = t.counter;
    tick("step", t.label, 2900U);
  }
}

void step_ticks() {
  fresh_board();
  press(1U << 0, EXTI0_IRQn);
  press(1U << 0, EXTI0_IRQn);
  etat = 2U;
  compteur_Acq = 0;
  tick("step", nullptr, 600U);
  measured_ticks(step_measured);
}

// --------------------------------------------------------- harmonic test

// Ticks of frequency i: the settling limit and the closing tick, as the
// tick handler compares them (single precision).
int first_tick_above(float limit) {
  int k = static_cast<int>(limit);
  while (static_cast<float>(k) <= limit) {
    k = k + 1;
  }
  return k;
}

void label_of_frequency(char *out, unsigned i) {
  // "f=" and the frequency in 1e-4 Hz, which the report script formats.
  strcpy(out, "f=");
  char digits[12];
  uint32_t v = static_cast<uint32_t>(lroundf(f[i] * 10000.0F));
  int n = 0;
  do {
    digits[n] = static_cast<char>('0' + v % 10U);
    n = n + 1;
    v = v / 10U;
  } while (v != 0U);
  char *p = out + 2;
  while (n > 0) {
    n = n - 1;
    *p = digits[n];
    p = p + 1;
  }
  *p = '\0';
}

// Sums as a first-order motor (40 ms) would leave them: amplitude 300
// counts, the phase lag of the frequency.
void harmonic_sums(unsigned i, uint32_t samples) {
  const float lag = atanf(6.283054F * f[i] * 0.040F);
  count_it = samples + 1U;
  Icos = static_cast<float>(samples) * 300.0F * cosf(lag);
  Isin = static_cast<float>(samples) * 300.0F * sinf(lag);
}

void harmonic_measured() {
  char label[16];
  for (unsigned i = 0; i < 15U; i++) {
    const int settle = first_tick_above(4000.0F / f[i]);
    const int close = first_tick_above(10000.0F / f[i]);
    label_of_frequency(label, i);

    etat = 5U;
    cf = static_cast<int>(i);
    compteur_Acq = (settle + close) / 2;
    harmonic_sums(i, static_cast<uint32_t>(compteur_Acq - settle));
    tick("harmonic-ordinary", label, kSetPoint);

    etat = 5U;
    cf = static_cast<int>(i);
    compteur_Acq = close - 1;
    harmonic_sums(i, static_cast<uint32_t>(close - settle - 1));
    tick("harmonic-closing", label, kSetPoint);
  }
  etat = 5U;
  cf = 15;
  compteur_Acq = 0;
  tick("harmonic", "end", kSetPoint);
}

void harmonic_ticks() {
  fresh_board();
  press(1U << 1, EXTI1_IRQn);
  press(1U << 1, EXTI1_IRQn);
  etat = 5U;
  cf = 0;
  compteur_Acq = first_tick_above(4000.0F / f[0]);
  tick("harmonic", nullptr, kSetPoint);
  measured_ticks(harmonic_measured);
}

// ------------------------------------------------------------ regulation

void regulation_measured() {
  static const struct {
    uint16_t sample;
    const char *label;
  } kSamples[] = {{0U, "m=0"},       {700U, "m=700"},   {1497U, "m=1497"},
                  {1500U, "m=1500"}, {2600U, "m=2600"}, {4095U, "m=4095"}};
  for (const auto &s : kSamples) {
    etat = 7U;
    tick("regulation", s.label, s.sample);
  }
}

void regulation_ticks() {
  fresh_board();
  press(1U << 2, EXTI2_TSC_IRQn);
  etat = 7U;
  // The run's first sample (motor at rest) also enables what a first
  // conversion enables; the measured samples follow it.
  tick("regulation", nullptr, 0U);
  measured_ticks(regulation_measured);
}

void paint_stack() {
  uint32_t *sp;
  __asm volatile("mov %0, sp" : "=r"(sp));
  for (uint32_t *p = &_sstack; p < sp - 16; p++) {
    *p = kPaint;
  }
}

uint32_t stack_used_bytes() {
  const uint32_t *p = &_sstack;
  while (p < &_estack && *p == kPaint) {
    p++;
  }
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&_estack) -
                               reinterpret_cast<uintptr_t>(p));
}

} // namespace

extern "C" __attribute__((noinline, used)) void budget_region_begin(void) {
  __asm volatile("" ::: "memory");
}

extern "C" __attribute__((noinline, used)) void budget_region_end(void) {
  __asm volatile("" ::: "memory");
}

extern "C" void budget_empty_irq(void) {}

// The time base of the set-up, and the flags its waits look for.
extern "C" void budget_systick(void) {
  SysTick_Handler();
  ram_device_settle();
}

// A failed initialisation stops the run: on the board it would spin. Both
// linkages, so the wrap holds if the declaration changes.
extern "C" void __wrap__Z13Error_Handlerv(void) {
  say("FAIL: Error_Handler during the set-up of the budget image\n");
  semihost_exit(false);
}

extern "C" void __wrap_Error_Handler(void) {
  __wrap__Z13Error_Handlerv();
}

void budget_power_up() {
  const uint32_t *src = &_sidata;
  for (uint32_t *p = &_sdata; p < &_edata; p++) {
    *p = *src;
    src++;
  }
  for (uint32_t *p = &_sbss; p < &_ebss; p++) {
    *p = 0U;
  }
  ram_device_clear();
}

void budget_main() {
  say("budget image: start\n");
  g_lowest_request_sp = nullptr;
  g_tick_stack_bytes = 0U;
  baseline();
  step_ticks();
  harmonic_ticks();
  regulation_ticks();
  say("stack painted ");
  say_u32(g_tick_stack_bytes);
  say(" request ");
  say_u32(
      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&_estack) -
                            reinterpret_cast<uintptr_t>(g_lowest_request_sp)));
  say(" size ");
  say_u32(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&_estack) -
                                reinterpret_cast<uintptr_t>(&_sstack)));
  say("\n");
  say("budget image: done\n");
}
