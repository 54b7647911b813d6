#include "system_stm32f3xx.h"

#include "stm32f3xx.h"

uint32_t SystemCoreClock = 8000000U;

namespace {
constexpr uint32_t kHsiHz = 8000000U;
constexpr uint8_t kAhbShift[16] = {0, 0, 0, 0, 0, 0, 0, 0,
                                   1, 2, 3, 4, 6, 7, 8, 9};
} // namespace

// Full access to coprocessors 10 and 11 (the FPU); nothing else, so the
// vector table stays at the start of flash.
extern "C" void SystemInit(void) {
  SCB->CPACR |= (3U << 20) | (3U << 22);
}

void SystemCoreClockUpdate(void) {
  const uint32_t cfgr = RCC->CFGR;
  uint32_t sysclk = kHsiHz;
  switch ((cfgr & RCC_CFGR_SWS_Msk) >> RCC_CFGR_SWS_Pos) {
  case 2U: { // PLL
    const uint32_t mul =
        ((cfgr & RCC_CFGR_PLLMUL_Msk) >> RCC_CFGR_PLLMUL_Pos) + 2U;
    const uint32_t in = (cfgr & RCC_CFGR_PLLSRC_Msk) != 0U
                            ? kHsiHz / (((RCC->CFGR2 & RCC_CFGR2_PREDIV_Msk) >>
                                         RCC_CFGR2_PREDIV_Pos) +
                                        1U)
                            : kHsiHz / 2U;
    sysclk = in * (mul > 16U ? 16U : mul);
    break;
  }
  default: // HSI (no external oscillator on this board)
    break;
  }
  SystemCoreClock =
      sysclk >> kAhbShift[(cfgr & RCC_CFGR_HPRE_Msk) >> RCC_CFGR_HPRE_Pos];
}
