// Cortex-M4 core peripherals and intrinsics used by the HAL subset.
// Addresses and layout from the Armv7-M architecture.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "device_register.h"

// The Cortex-M4 part here implements 4 of the 8 bits of a priority byte, so levels run from 0
// (most urgent) to 15. NVIC_SetPriority, NVIC_GetPriority and NVIC_EncodePriority all take their
// shifts from this value.
#define __NVIC_PRIO_BITS 4U

typedef struct {
  dev_reg32 CTRL;
  dev_reg32 LOAD;
  dev_reg32 VAL;
  dev_reg32 CALIB;
} SysTick_Type;

typedef struct {
  dev_reg32 ISER[8];
  // Each bank is 8 words (0x20 bytes), and 24 reserved words (0x60) bring the next one to a 0x80
  // boundary. The 56 words after IABR fill 0x220 to 0x300, where the priority bytes start.
  uint32_t RESERVED0[24];
  dev_reg32 ICER[8];
  uint32_t RESERVED1[24];
  dev_reg32 ISPR[8];
  uint32_t RESERVED2[24];
  dev_reg32 ICPR[8];
  uint32_t RESERVED3[24];
  dev_reg32 IABR[8];
  uint32_t RESERVED4[56];
  dev_reg8 IP[240];
} NVIC_Type;

typedef struct {
  dev_reg32 CPUID;
  dev_reg32 ICSR;
  dev_reg32 VTOR;
  dev_reg32 AIRCR;
  dev_reg32 SCR;
  dev_reg32 CCR;
  // One priority byte for each system exception from number 4 to 15, so the index is the exception
  // number minus 4.
  dev_reg8 SHP[12];
  dev_reg32 SHCSR;
  dev_reg32 CFSR;
  dev_reg32 HFSR;
  dev_reg32 DFSR;
  dev_reg32 MMFAR;
  dev_reg32 BFAR;
  dev_reg32 AFSR;
  dev_reg32 PFR[2];
  dev_reg32 DFR;
  dev_reg32 ADR;
  dev_reg32 MMFR[4];
  dev_reg32 ISAR[5];
  uint32_t RESERVED0[5];
  dev_reg32 CPACR;
} SCB_Type;

// The offsets must hold for both builds: on the host the fields are proxy objects, and the model
// is found from a proxy's own address.
static_assert(offsetof(NVIC_Type, ICER) == 0x080, "NVIC ICER");
static_assert(offsetof(NVIC_Type, ISPR) == 0x100, "NVIC ISPR");
static_assert(offsetof(NVIC_Type, ICPR) == 0x180, "NVIC ICPR");
static_assert(offsetof(NVIC_Type, IABR) == 0x200, "NVIC IABR");
static_assert(offsetof(NVIC_Type, IP) == 0x300, "NVIC IP");
static_assert(offsetof(SCB_Type, AIRCR) == 0x0C, "SCB AIRCR");
static_assert(offsetof(SCB_Type, SHP) == 0x18, "SCB SHP");
static_assert(offsetof(SCB_Type, CPACR) == 0x88, "SCB CPACR");
static_assert(offsetof(SysTick_Type, CALIB) == 0x0C, "SysTick CALIB");

#define SCS_BASE 0xE000E000U
#define SysTick_BASE (SCS_BASE + 0x0010U)
#define NVIC_BASE (SCS_BASE + 0x0100U)
#define SCB_BASE (SCS_BASE + 0x0D00U)

#define SysTick DEVICE_PERIPHERAL(SysTick_Type, SysTick_BASE)
#define NVIC DEVICE_PERIPHERAL(NVIC_Type, NVIC_BASE)
#define SCB DEVICE_PERIPHERAL(SCB_Type, SCB_BASE)

#define SysTick_CTRL_ENABLE_Msk (1U << 0)
#define SysTick_CTRL_TICKINT_Msk (1U << 1)
#define SysTick_CTRL_CLKSOURCE_Msk (1U << 2)
// Reading CTRL clears this flag, so an extra read elsewhere can take a period away from
// HAL_Timeout_Elapsed.
#define SysTick_CTRL_COUNTFLAG_Msk (1U << 16)
#define SysTick_LOAD_RELOAD_Msk 0x00FFFFFFU

#define SCB_AIRCR_VECTKEY_Pos 16U
#define SCB_AIRCR_VECTKEY_Msk (0xFFFFU << SCB_AIRCR_VECTKEY_Pos)
#define SCB_AIRCR_PRIGROUP_Pos 8U
#define SCB_AIRCR_PRIGROUP_Msk (7U << SCB_AIRCR_PRIGROUP_Pos)
#define SCB_AIRCR_SYSRESETREQ_Pos 2U
#define SCB_AIRCR_SYSRESETREQ_Msk (1U << SCB_AIRCR_SYSRESETREQ_Pos)
#define SCB_ICSR_NMIPENDSET_Msk (1U << 31)
#define SCB_ICSR_PENDSVSET_Msk (1U << 28)
#define SCB_ICSR_PENDSTSET_Msk (1U << 26)

// Intrinsics. On the host each one is a point where virtual time advances and
// pending interrupts may be taken; a __NOP() in a busy-wait idles until the
// next event.
#if defined(VELTRANO_HOST)
namespace devsim {
void core_enable_irq();
void core_disable_irq();
uint32_t core_get_primask();
void core_set_primask(uint32_t);
void core_nop();
void core_wfi();
void core_barrier();
} // namespace devsim
inline void __enable_irq() {
  devsim::core_enable_irq();
}
inline void __disable_irq() {
  devsim::core_disable_irq();
}
inline uint32_t __get_PRIMASK() {
  return devsim::core_get_primask();
}
inline void __set_PRIMASK(uint32_t m) {
  devsim::core_set_primask(m);
}
inline void __NOP() {
  devsim::core_nop();
}
inline void __WFI() {
  devsim::core_wfi();
}
inline void __DSB() {
  devsim::core_barrier();
}
inline void __ISB() {
  devsim::core_barrier();
}
inline void __DMB() {
  devsim::core_barrier();
}
#else
// The memory clobber keeps the compiler from moving loads and stores across the mask change, which
// would let them leave a critical section.
__attribute__((always_inline)) inline void __enable_irq() {
  __asm volatile("cpsie i" ::: "memory");
}
__attribute__((always_inline)) inline void __disable_irq() {
  __asm volatile("cpsid i" ::: "memory");
}
__attribute__((always_inline)) inline uint32_t __get_PRIMASK() {
  uint32_t r;
  __asm volatile("mrs %0, primask" : "=r"(r)::"memory");
  return r;
}
__attribute__((always_inline)) inline void __set_PRIMASK(uint32_t m) {
  __asm volatile("msr primask, %0" ::"r"(m) : "memory");
}
__attribute__((always_inline)) inline void __NOP() {
  __asm volatile("nop");
}
__attribute__((always_inline)) inline void __WFI() {
  __asm volatile("wfi");
}
__attribute__((always_inline)) inline void __DSB() {
  __asm volatile("dsb 0xF" ::: "memory");
}
__attribute__((always_inline)) inline void __ISB() {
  __asm volatile("isb 0xF" ::: "memory");
}
__attribute__((always_inline)) inline void __DMB() {
  __asm volatile("dmb 0xF" ::: "memory");
}
#endif

// NVIC and SysTick helpers, register-level.
inline void NVIC_SetPriorityGrouping(uint32_t group) {
  uint32_t v = SCB->AIRCR;
  // The key field does not read back as the value that must be written, so the old bits are
  // cleared before the key is ORed in. The core ignores a write to AIRCR without 0x05FA there.
  v &= ~(SCB_AIRCR_VECTKEY_Msk | SCB_AIRCR_PRIGROUP_Msk);
  v |= (0x05FAU << SCB_AIRCR_VECTKEY_Pos) |
       ((group & 7U) << SCB_AIRCR_PRIGROUP_Pos);
  SCB->AIRCR = v;
}

// Asks for a system reset, keeping the priority grouping; the reset comes
// a few cycles later.
[[noreturn]] inline void NVIC_SystemReset() {
  // Lets outstanding stores finish before the reset is requested.
  __DSB();
  SCB->AIRCR = (0x05FAU << SCB_AIRCR_VECTKEY_Pos) |
               (SCB->AIRCR & SCB_AIRCR_PRIGROUP_Msk) |
               SCB_AIRCR_SYSRESETREQ_Msk;
  __DSB();
  // The function must not return while the reset is pending. On the host, the __NOP() also lets
  // virtual time advance.
  for (;;) {
    __NOP();
  }
}

inline uint32_t NVIC_GetPriorityGrouping() {
  return (SCB->AIRCR & SCB_AIRCR_PRIGROUP_Msk) >> SCB_AIRCR_PRIGROUP_Pos;
}

inline void NVIC_EnableIRQ(int irqn) {
  if (irqn >= 0) {
    // Zero bits have no effect in this register, so a plain store enables one line without a
    // read-modify-write. Interrupt 37 goes to word 1, bit 5; negative numbers are system
    // exceptions and are ignored.
    NVIC->ISER[static_cast<uint32_t>(irqn) >> 5] =
        1U << (static_cast<uint32_t>(irqn) & 31U);
  }
}

inline void NVIC_DisableIRQ(int irqn) {
  if (irqn >= 0) {
    NVIC->ICER[static_cast<uint32_t>(irqn) >> 5] =
        1U << (static_cast<uint32_t>(irqn) & 31U);
    // The barriers make the disable take effect before the next instruction, so the caller can
    // then change data shared with that handler.
    __DSB();
    __ISB();
  }
}

inline void NVIC_SetPendingIRQ(int irqn) {
  if (irqn >= 0) {
    NVIC->ISPR[static_cast<uint32_t>(irqn) >> 5] =
        1U << (static_cast<uint32_t>(irqn) & 31U);
  }
}

inline void NVIC_ClearPendingIRQ(int irqn) {
  if (irqn >= 0) {
    NVIC->ICPR[static_cast<uint32_t>(irqn) >> 5] =
        1U << (static_cast<uint32_t>(irqn) & 31U);
  }
}

// Priority in the top __NVIC_PRIO_BITS of the byte.
inline void NVIC_SetPriority(int irqn, uint32_t priority) {
  // Priority 15 becomes 0xF0. Values above 15 lose their high bits: 16 becomes 0, the most urgent
  // level.
  const uint8_t byte =
      static_cast<uint8_t>((priority << (8U - __NVIC_PRIO_BITS)) & 0xFFU);
  if (irqn >= 0) {
    NVIC->IP[static_cast<uint32_t>(irqn)] = byte;
  } else {
    // For SysTick, -1 & 0xF is 15, giving index 11. The number must lie between -12 and -1, since
    // exceptions below 4 have no byte here.
    SCB->SHP[(static_cast<uint32_t>(irqn) & 0xFU) - 4U] = byte;
  }
}

inline uint32_t NVIC_GetPriority(int irqn) {
  uint8_t byte;
  if (irqn >= 0) {
    byte = NVIC->IP[static_cast<uint32_t>(irqn)];
  } else {
    byte = SCB->SHP[(static_cast<uint32_t>(irqn) & 0xFU) - 4U];
  }
  return static_cast<uint32_t>(byte) >> (8U - __NVIC_PRIO_BITS);
}

inline uint32_t NVIC_EncodePriority(uint32_t group, uint32_t preempt,
                                    uint32_t sub) {
  const uint32_t g = group & 7U;
  const uint32_t preempt_bits =
      ((7U - g) > __NVIC_PRIO_BITS) ? __NVIC_PRIO_BITS : (7U - g);
  // Group 5 gives 2 preempt and 2 sub bits, so preempt 1 and sub 3 encode as (1 << 2) | 3 = 7.
  // Group 3 leaves no sub bits, and the mask then drops sub entirely.
  const uint32_t sub_bits =
      ((g + __NVIC_PRIO_BITS) < 7U) ? 0U : (g - 7U + __NVIC_PRIO_BITS);
  return ((preempt & ((1U << preempt_bits) - 1U)) << sub_bits) |
         (sub & ((1U << sub_bits) - 1U));
}

// SysTick from the core clock, interrupt enabled. Returns 1 on a bad reload.
inline uint32_t SysTick_Config(uint32_t ticks) {
  // Zero ticks wraps to 0xFFFFFFFF and is refused by the same test; the largest accepted count is
  // 0x1000000.
  if ((ticks - 1U) > SysTick_LOAD_RELOAD_Msk) {
    return 1U;
  }
  // The counter passes through zero, so a period lasts LOAD + 1 clocks: 8000 ticks load 7999, 1 ms
  // at 8 MHz.
  SysTick->LOAD = ticks - 1U;
  // Writing VAL clears the counter and COUNTFLAG, so the first period starts from LOAD once the
  // counter is enabled below.
  SysTick->VAL = 0U;
  SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk |
                  SysTick_CTRL_ENABLE_Msk;
  return 0U;
}
