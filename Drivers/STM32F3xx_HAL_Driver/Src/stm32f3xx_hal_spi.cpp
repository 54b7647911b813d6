#include "stm32f3xx_hal.h"

namespace {

bool spi_lock(SPI_HandleTypeDef *hspi) {
  if (hspi->Lock == HAL_LOCKED) {
    return false;
  }
  hspi->Lock = HAL_LOCKED;
  return true;
}

void spi_unlock(SPI_HandleTypeDef *hspi) {
  hspi->Lock = HAL_UNLOCKED;
}

// Inlined into each wait: called from a handler, a call of its own would
// put one more frame on the device handlers' stack.
__attribute__((always_inline)) inline bool timed_out(HAL_TimeoutTypeDef &t,
                                                     uint32_t Timeout) {
  if (Timeout == HAL_MAX_DELAY) {
    return false;
  }
  return Timeout == 0U || HAL_Timeout_Elapsed(&t) >= Timeout;
}

// Frames of 9 to 16 bits take one 16-bit access, smaller ones one byte: a
// 16-bit write would queue two of them. One loop per width, so the width is
// not tested again for every frame.
template <bool Wide>
HAL_StatusTypeDef send_frames(SPI_TypeDef *spi, const uint8_t *&next,
                              uint16_t &left, HAL_TimeoutTypeDef &t,
                              uint32_t Timeout) {
  while (left > 0U) {
    if ((spi->SR & SPI_SR_TXE) == 0U) {
      if (timed_out(t, Timeout)) {
        return HAL_TIMEOUT;
      }
      continue;
    }
    if constexpr (Wide) {
      dev_write16(spi->DR, static_cast<uint16_t>(next[0] | (next[1] << 8U)));
      next = next + 2;
    } else {
      dev_write8(spi->DR, *next);
      next = next + 1;
    }
    left = static_cast<uint16_t>(left - 1U);
  }
  return HAL_OK;
}

// A transmit also fills the receive FIFO: the frames are let out, the bus
// left idle, and what came in is discarded so the next transfer starts clean.
// SR is read once per round and every flag tested on that one value.
HAL_StatusTypeDef end_transmit(SPI_HandleTypeDef *hspi, HAL_TimeoutTypeDef &t,
                               uint32_t Timeout) {
  for (;;) {
    const uint32_t sr = hspi->Instance->SR;
    if ((sr & (SPI_SR_FTLVL | SPI_SR_BSY)) == 0U) {
      if ((sr & SPI_SR_FRLVL) != 0U) {
        const uint8_t discarded = dev_read8(hspi->Instance->DR);
        (void)discarded;
        continue;
      }
      // Frames beyond the receive FIFO's depth set the overrun flag; it
      // clears with a read of DR followed by a read of SR.
      if ((sr & SPI_SR_OVR) != 0U) {
        const uint8_t dr = dev_read8(hspi->Instance->DR);
        const uint32_t cleared = hspi->Instance->SR;
        (void)dr;
        (void)cleared;
      }
      return HAL_OK;
    }
    if (timed_out(t, Timeout)) {
      return HAL_TIMEOUT;
    }
  }
}

} // namespace

HAL_StatusTypeDef HAL_SPI_Init(SPI_HandleTypeDef *hspi) {
  if (hspi == nullptr || hspi->Instance == nullptr) {
    return HAL_ERROR;
  }
  if (hspi->State == HAL_SPI_STATE_RESET) {
    hspi->Lock = HAL_UNLOCKED;
    HAL_SPI_MspInit(hspi);
  }
  hspi->State = HAL_SPI_STATE_BUSY;
  CLEAR_BIT(hspi->Instance->CR1, SPI_CR1_SPE);

  // Frames of 8 bits or less: RXNE at one byte in the receive FIFO, not two.
  const uint32_t frxth =
      (hspi->Init.DataSize <= SPI_DATASIZE_8BIT) ? SPI_CR2_FRXTH : 0U;
  uint32_t crc_length = hspi->Init.CRCLength;
  if (crc_length == SPI_CRC_LENGTH_DATASIZE) {
    crc_length = (hspi->Init.DataSize > SPI_DATASIZE_8BIT)
                     ? SPI_CRC_LENGTH_16BIT
                     : SPI_CRC_LENGTH_8BIT;
  }
  const uint32_t crcl =
      (crc_length == SPI_CRC_LENGTH_16BIT) ? SPI_CR1_CRCL : 0U;

  const uint32_t cr1 = hspi->Init.Mode | hspi->Init.Direction |
                       hspi->Init.CLKPolarity | hspi->Init.CLKPhase |
                       (hspi->Init.NSS & SPI_CR1_SSM) |
                       hspi->Init.BaudRatePrescaler | hspi->Init.FirstBit |
                       hspi->Init.CRCCalculation | crcl;
  hspi->Instance->CR1 = cr1;
  // A master whose slave select reads low falls back to slave (mode
  // fault), and an unclocked port keeps nothing: the settings read back.
  if (hspi->Instance->CR1 != cr1) {
    hspi->ErrorCode = HAL_SPI_ERROR_FLAG;
    hspi->State = HAL_SPI_STATE_ERROR;
    return HAL_ERROR;
  }
  hspi->Instance->CR2 = ((hspi->Init.NSS >> 16U) & SPI_CR2_SSOE) |
                        hspi->Init.TIMode | hspi->Init.NSSPMode |
                        hspi->Init.DataSize | frxth;
  if (hspi->Init.CRCCalculation == SPI_CRCCALCULATION_ENABLE) {
    hspi->Instance->CRCPR = hspi->Init.CRCPolynomial;
  }

  hspi->ErrorCode = HAL_SPI_ERROR_NONE;
  hspi->State = HAL_SPI_STATE_READY;
  return HAL_OK;
}

__attribute__((weak)) void HAL_SPI_MspInit(SPI_HandleTypeDef *hspi) {
  UNUSED(hspi);
}

// Blocks until every frame has been clocked out and the bus is idle; the
// handle is ready again whatever the outcome. A call that finds the handle
// in use returns HAL_BUSY at once.
HAL_StatusTypeDef HAL_SPI_Transmit(SPI_HandleTypeDef *hspi,
                                   const uint8_t *pData, uint16_t Size,
                                   uint32_t Timeout) {
  if (!spi_lock(hspi)) {
    return HAL_BUSY;
  }
  HAL_TimeoutTypeDef t;
  HAL_Timeout_Start(&t);
  if (hspi->State != HAL_SPI_STATE_READY) {
    spi_unlock(hspi);
    return HAL_BUSY;
  }
  if (pData == nullptr || Size == 0U) {
    spi_unlock(hspi);
    return HAL_ERROR;
  }

  hspi->State = HAL_SPI_STATE_BUSY_TX;
  hspi->ErrorCode = HAL_SPI_ERROR_NONE;
  hspi->pTxBuffPtr = pData;
  hspi->TxXferSize = Size;
  hspi->TxXferCount = Size;
  hspi->pRxBuffPtr = nullptr;
  hspi->RxXferSize = 0U;
  hspi->RxXferCount = 0U;

  if (hspi->Init.Direction == SPI_DIRECTION_1LINE) {
    SET_BIT(hspi->Instance->CR1, SPI_CR1_BIDIOE);
  }
  // One read of CR1 serves the test and the write.
  const uint32_t cr1 = hspi->Instance->CR1;
  if ((cr1 & SPI_CR1_SPE) == 0U) {
    hspi->Instance->CR1 = cr1 | SPI_CR1_SPE;
  }

  // The frames are counted in locals and the handle updated once at the end:
  // the handlers send their frames through here, and the handle's fields
  // would be reloaded after every register access.
  const uint8_t *next = pData;
  uint16_t left = Size;
  HAL_StatusTypeDef status =
      (hspi->Init.DataSize > SPI_DATASIZE_8BIT)
          ? send_frames<true>(hspi->Instance, next, left, t, Timeout)
          : send_frames<false>(hspi->Instance, next, left, t, Timeout);
  hspi->pTxBuffPtr = next;
  hspi->TxXferCount = left;
  if (status == HAL_OK && end_transmit(hspi, t, Timeout) != HAL_OK) {
    hspi->ErrorCode = HAL_SPI_ERROR_FLAG;
    status = HAL_TIMEOUT;
  }
  // A transfer cut by its time-out leaves frames queued behind a bus that
  // does not clock; turning the SPI off drops them, so that when the bus
  // answers again the next transfer starts clean rather than behind them.
  if (status == HAL_TIMEOUT) {
    CLEAR_BIT(hspi->Instance->CR1, SPI_CR1_SPE);
  }

  hspi->State = HAL_SPI_STATE_READY;
  spi_unlock(hspi);
  return status;
}

HAL_SPI_StateTypeDef HAL_SPI_GetState(const SPI_HandleTypeDef *hspi) {
  return hspi->State;
}

uint32_t HAL_SPI_GetError(const SPI_HandleTypeDef *hspi) {
  return hspi->ErrorCode;
}
