// Start-up of the cycle-budget image: the vector table of the mps2-an386
// core with the firmware's handlers at the STM32F334 interrupt numbers, and
// a reset entry that prepares the C run-time and runs the driver.
#include <stdint.h>
#include <string.h>

#include "budget_driver.h"
#include "semihost.h"
#include "stm32f3xx.h"
#include "stm32f3xx_it.h"
#include "system_stm32f3xx.h"

extern uint32_t _estack;
extern uint32_t _sidata, _sdata, _edata, _sbss, _ebss;

extern "C" {

void budget_reset(void);

// A fault or an unexpected interrupt ends the run with a failure, where the
// board would spin for ever.
static void budget_fault(void) {
  semihost_write("FAULT: the core took a fault or an unexpected interrupt\n");
  semihost_exit(false);
}

typedef void (*Vector)(void);

constexpr unsigned kDeviceIrqs = 82U;

// Slot n of the device part is interrupt n, as on the STM32F334. The reset
// table at address 0 holds only the stack top and the entry; the entry then
// moves VTOR here.
struct VectorTable {
  Vector entries[16 + kDeviceIrqs];
};

static constexpr VectorTable make_vectors() {
  VectorTable t{};
  for (unsigned i = 2; i < 16U + kDeviceIrqs; i++) {
    t.entries[i] = budget_fault;
  }
  t.entries[1] = budget_reset;
  t.entries[11] = SVC_Handler;
  t.entries[12] = DebugMon_Handler;
  t.entries[14] = PendSV_Handler;
  t.entries[15] = budget_systick;
  t.entries[16 + kBaselineIrq] = budget_empty_irq;
  t.entries[16 + 6] = EXTI0_IRQHandler;
  t.entries[16 + 7] = EXTI1_IRQHandler;
  t.entries[16 + 8] = EXTI2_TSC_IRQHandler;
  t.entries[16 + 11] = DMA1_Channel1_IRQHandler;
  t.entries[16 + 18] = ADC1_2_IRQHandler;
  t.entries[16 + 28] = TIM2_IRQHandler;
  return t;
}

} // extern "C"

alignas(512) static constexpr VectorTable kVectors = make_vectors();

__attribute__((section(".budget_vectors"), used))
const Vector budget_reset_vectors[2] = {reinterpret_cast<Vector>(&_estack),
                                        budget_reset};

extern "C" void budget_reset(void) {
  __asm volatile("ldr sp, =_estack" ::: "memory");
  SCB->VTOR = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&kVectors));
  SystemInit();
  budget_power_up();
  budget_main();
  semihost_exit(true);
}
