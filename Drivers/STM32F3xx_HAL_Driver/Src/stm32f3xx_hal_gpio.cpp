/*
 * Configures port pins from a mask, reads them, and turns pending EXTI lines into callbacks.
 * Initialisation walks the 16 pins and, for each one selected, writes the electrical settings
 * before the mode, then routes and unmasks its EXTI line if the mode word asks for it. The handler
 * acknowledges a line and calls a weak callback that the application can replace.
 */
#include "stm32f3xx_hal.h"

namespace {

// The mode word's low two bits go straight into MODER; the higher bits below are software flags.
constexpr uint32_t kModeMask = 0x3U;
constexpr uint32_t kOpenDrain = 0x10U;
constexpr uint32_t kExtiIt = 0x00010000U;
constexpr uint32_t kExtiEvt = 0x00020000U;
constexpr uint32_t kRising = 0x00100000U;
constexpr uint32_t kFalling = 0x00200000U;

uint32_t port_index(const GPIO_TypeDef *port) {
  if (port == GPIOA) {
    return 0U;
  }
  if (port == GPIOB) {
    return 1U;
  }
  if (port == GPIOC) {
    return 2U;
  }
  return 3U; // GPIOD
}

void set_bit_if(dev_reg32 &reg, uint32_t bit, bool on) {
  uint32_t v = reg;
  v = on ? (v | bit) : (v & ~bit);
  reg = v;
}

} // namespace

void HAL_GPIO_Init(GPIO_TypeDef *GPIOx, GPIO_InitTypeDef *GPIO_Init) {
  const uint32_t mode = GPIO_Init->Mode & kModeMask;
  for (uint32_t pin = 0U; pin < 16U; ++pin) {
    const uint32_t bit = 1U << pin;
    if ((GPIO_Init->Pin & bit) == 0U) {
      continue;
    }
    if (mode == GPIO_MODE_OUTPUT_PP || mode == GPIO_MODE_AF_PP) {
      MODIFY_REG(GPIOx->OSPEEDR, 3U << (2U * pin),
                 GPIO_Init->Speed << (2U * pin));
      set_bit_if(GPIOx->OTYPER, bit, (GPIO_Init->Mode & kOpenDrain) != 0U);
    }
    MODIFY_REG(GPIOx->PUPDR, 3U << (2U * pin), GPIO_Init->Pull << (2U * pin));
    if (mode == GPIO_MODE_AF_PP) {
      // Four bits per pin, eight pins per register: pin 10 uses AFR[1] at shift 8.
      MODIFY_REG(GPIOx->AFR[pin >> 3U], 0xFU << (4U * (pin & 7U)),
                 GPIO_Init->Alternate << (4U * (pin & 7U)));
    }
    // Switching the mode last keeps the pin from driving with its former speed, type or function.
    MODIFY_REG(GPIOx->MODER, 3U << (2U * pin), mode << (2U * pin));

    if ((GPIO_Init->Mode & (kExtiIt | kExtiEvt)) != 0U) {
      __HAL_RCC_SYSCFG_CLK_ENABLE();
      MODIFY_REG(SYSCFG->EXTICR[pin >> 2U], 0xFU << (4U * (pin & 3U)),
                 port_index(GPIOx) << (4U * (pin & 3U)));
      set_bit_if(EXTI->RTSR1, bit, (GPIO_Init->Mode & kRising) != 0U);
      set_bit_if(EXTI->FTSR1, bit, (GPIO_Init->Mode & kFalling) != 0U);
      set_bit_if(EXTI->EMR1, bit, (GPIO_Init->Mode & kExtiEvt) != 0U);
      set_bit_if(EXTI->IMR1, bit, (GPIO_Init->Mode & kExtiIt) != 0U);
    }
  }
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin) {
  return ((GPIOx->IDR & GPIO_Pin) != 0U) ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

void HAL_GPIO_EXTI_IRQHandler(uint16_t GPIO_Pin) {
  if ((EXTI->PR1 & GPIO_Pin) != 0U) {
    // Writing 1 clears the line; doing it before the callback keeps an edge that arrives meanwhile
    // pending.
    EXTI->PR1 = GPIO_Pin;
    HAL_GPIO_EXTI_Callback(GPIO_Pin);
  }
}

__attribute__((weak)) void HAL_GPIO_EXTI_Callback(uint16_t GPIO_Pin) {
  UNUSED(GPIO_Pin);
}
