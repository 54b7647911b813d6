#include "stm32f3xx_hal.h"

namespace {

constexpr uint32_t kCr1Config = USART_CR1_M | USART_CR1_PCE | USART_CR1_PS |
                                USART_CR1_TE | USART_CR1_RE | USART_CR1_OVER8;
constexpr uint32_t kCr3Config =
    USART_CR3_RTSE | USART_CR3_CTSE | USART_CR3_ONEBIT;
constexpr uint32_t kLseHz = 32768U;

// The kernel clock chosen for USART2 in RCC_CFGR3.
uint32_t kernel_clock(const UART_HandleTypeDef *huart) {
  if (huart->Instance != USART2) {
    return HAL_RCC_GetPCLK1Freq();
  }
  switch ((RCC->CFGR3 & RCC_CFGR3_USART2SW_Msk) >> RCC_CFGR3_USART2SW_Pos) {
  case 1U:
    return HAL_RCC_GetSysClockFreq();
  case 2U:
    return kLseHz;
  case 3U:
    return HSI_VALUE;
  default:
    return HAL_RCC_GetPCLK1Freq();
  }
}

// Nearest divisor for the requested rate; 0 when out of range.
uint32_t baud_divisor(uint32_t clock, const UART_InitTypeDef &init) {
  if (init.BaudRate == 0U) {
    return 0U;
  }
  if (init.OverSampling == UART_OVERSAMPLING_8) {
    const uint32_t div = (2U * clock + init.BaudRate / 2U) / init.BaudRate;
    if (div < 16U || div > 0xFFFFU) {
      return 0U;
    }
    return (div & 0xFFF0U) | ((div & 0x000FU) >> 1U);
  }
  const uint32_t div = (clock + init.BaudRate / 2U) / init.BaudRate;
  return (div < 16U || div > 0xFFFFU) ? 0U : div;
}

// Waits for `flag` in ISR; false once more than `timeout` ms have passed
// since the start of `t`. HAL_MAX_DELAY waits for ever.
bool wait_flag(const UART_HandleTypeDef *huart, uint32_t flag,
               HAL_TimeoutTypeDef &t, uint32_t timeout) {
  while ((huart->Instance->ISR & flag) == 0U) {
    if (timeout != HAL_MAX_DELAY && HAL_Timeout_Elapsed(&t) > timeout) {
      return false;
    }
  }
  return true;
}

} // namespace

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef *huart) {
  if (huart == nullptr || huart->Instance == nullptr) {
    return HAL_ERROR;
  }
  if (huart->gState == HAL_UART_STATE_RESET) {
    HAL_UART_MspInit(huart);
  }
  huart->gState = HAL_UART_STATE_BUSY;
  USART_TypeDef *u = huart->Instance;
  CLEAR_BIT(u->CR1, USART_CR1_UE);

  const uint32_t brr = baud_divisor(kernel_clock(huart), huart->Init);
  if (brr == 0U) {
    huart->gState = HAL_UART_STATE_RESET;
    return HAL_ERROR;
  }
  MODIFY_REG(u->CR1, kCr1Config,
             huart->Init.WordLength | huart->Init.Parity | huart->Init.Mode |
                 huart->Init.OverSampling);
  MODIFY_REG(u->CR2, USART_CR2_STOP_Msk, huart->Init.StopBits);
  MODIFY_REG(u->CR3, kCr3Config,
             huart->Init.HwFlowCtl | huart->Init.OneBitSampling);
  u->BRR = brr;
  // Plain asynchronous mode: no LIN, clock output, smartcard, half duplex
  // or IrDA.
  CLEAR_BIT(u->CR2, USART_CR2_LINEN | USART_CR2_CLKEN);
  CLEAR_BIT(u->CR3, USART_CR3_SCEN | USART_CR3_HDSEL | USART_CR3_IREN);
  SET_BIT(u->CR1, USART_CR1_UE);

  // The transmitter and receiver acknowledge their enable.
  HAL_TimeoutTypeDef t;
  HAL_Timeout_Start(&t);
  if (((huart->Init.Mode & UART_MODE_TX) != 0U &&
       !wait_flag(huart, USART_ISR_TEACK, t, UART_ENABLE_ACK_TIMEOUT_MS)) ||
      ((huart->Init.Mode & UART_MODE_RX) != 0U &&
       !wait_flag(huart, USART_ISR_REACK, t, UART_ENABLE_ACK_TIMEOUT_MS))) {
    huart->gState = HAL_UART_STATE_READY;
    return HAL_TIMEOUT;
  }
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  huart->RxState = HAL_UART_STATE_READY;
  huart->gState = HAL_UART_STATE_READY;
  return HAL_OK;
}

__attribute__((weak)) void HAL_UART_MspInit(UART_HandleTypeDef *huart) {
  UNUSED(huart);
}

HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef *huart,
                                    const uint8_t *pData, uint16_t Size,
                                    uint32_t Timeout) {
  // The foreground and the handlers share the link: the busy check and the
  // claim must not be split by an interrupt, or a handler could start its
  // text inside ours. PRIMASK is restored, not cleared: a handler may call
  // this with interrupts already masked.
  const uint32_t primask = __get_PRIMASK();
  __disable_irq();
  if (huart->gState != HAL_UART_STATE_READY) {
    huart->TxRefusedCount = huart->TxRefusedCount + 1U;
    __set_PRIMASK(primask);
    return HAL_BUSY;
  }
  if (pData == nullptr || Size == 0U) {
    __set_PRIMASK(primask);
    return HAL_ERROR;
  }
  huart->gState = HAL_UART_STATE_BUSY_TX;
  __set_PRIMASK(primask);

  // One time-out for the whole text. The characters are counted in locals
  // and the handle updated when the last one is in: a trace line is sent
  // from a handler, and the handle's fields would be reloaded after every
  // register access.
  HAL_TimeoutTypeDef t;
  HAL_Timeout_Start(&t);
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  huart->TxXferSize = Size;
  USART_TypeDef *const u = huart->Instance;
  const uint8_t *next = pData;
  uint16_t left = Size;
  while (left > 0U) {
    // The register is usually ready already: the wait is called only if not.
    if ((u->ISR & USART_ISR_TXE) == 0U &&
        !wait_flag(huart, USART_ISR_TXE, t, Timeout)) {
      huart->pTxBuffPtr = next;
      huart->TxXferCount = left;
      huart->TxTimeoutCount = huart->TxTimeoutCount + 1U;
      huart->gState = HAL_UART_STATE_READY;
      return HAL_TIMEOUT;
    }
    u->TDR = *next;
    next = next + 1;
    left = static_cast<uint16_t>(left - 1U);
  }
  huart->pTxBuffPtr = next;
  huart->TxXferCount = 0U;
  // Returns once the last stop bit has left the pin.
  if (!wait_flag(huart, USART_ISR_TC, t, Timeout)) {
    huart->TxTimeoutCount = huart->TxTimeoutCount + 1U;
    huart->gState = HAL_UART_STATE_READY;
    return HAL_TIMEOUT;
  }
  huart->gState = HAL_UART_STATE_READY;
  return HAL_OK;
}
