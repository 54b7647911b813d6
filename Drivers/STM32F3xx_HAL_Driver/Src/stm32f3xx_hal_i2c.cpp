/*
 * Drives an I2C master by polling: it sets up the peripheral, changes its noise filters and writes
 * blocks to a device's internal memory. A write sends the memory address, then the payload in
 * chunks, waiting on a status flag between steps. The waits share the clean-up: on a time-out or a
 * NACK they record the error and release the handle, so the write just returns. State and Lock
 * keep a second operation out until then. Initialise first, then set the filters.
 */
#include "stm32f3xx_hal.h"

namespace {

constexpr uint32_t kTimingMask = 0xF0FFFFFFU; // bits 24-27 are reserved
constexpr uint32_t kSaddMask = 0x3FFU;
constexpr uint32_t kCr2TransferMask =
    kSaddMask | I2C_CR2_NBYTES_Msk | I2C_CR2_RELOAD | I2C_CR2_AUTOEND |
    I2C_CR2_RD_WRN | I2C_CR2_START | I2C_CR2_STOP;
constexpr uint32_t kChunkMax = 255U; // NBYTES is 8 bits wide

enum class EndMode : uint32_t {
  Reload = I2C_CR2_RELOAD,
  Autoend = I2C_CR2_AUTOEND,
  Software = 0U
};

// HAL_MAX_DELAY waits without limit and zero gives up on the first check. Callers test their flag
// before asking, so a flag already up succeeds even with zero.
bool timed_out(uint32_t Timeout, HAL_TimeoutTypeDef &t) {
  return Timeout != HAL_MAX_DELAY &&
         (Timeout == 0U || HAL_Timeout_Elapsed(&t) > Timeout);
}

// Address, count, end mode and start request in one write, as the transfer
// state machine latches them together.
void transfer_config(I2C_HandleTypeDef *hi2c, uint16_t DevAddress,
                     uint32_t Size, EndMode mode, bool start) {
  // DevAddress goes into SADD as given, so a 7-bit address must come shifted left by one: device
  // 0x50 is passed as 0xA0.
  const uint32_t v = (static_cast<uint32_t>(DevAddress) & kSaddMask) |
                     ((Size << I2C_CR2_NBYTES_Pos) & I2C_CR2_NBYTES_Msk) |
                     static_cast<uint32_t>(mode) | (start ? I2C_CR2_START : 0U);
  MODIFY_REG(hi2c->Instance->CR2, kCr2TransferMask, v);
}

void flush_txdr(I2C_HandleTypeDef *hi2c) {
  // Setting TXE empties a byte written but never sent.
  if ((hi2c->Instance->ISR & I2C_ISR_TXE) == 0U) {
    hi2c->Instance->ISR = I2C_ISR_TXE;
  }
}

void release(I2C_HandleTypeDef *hi2c) {
  hi2c->State = HAL_I2C_STATE_READY;
  hi2c->Mode = HAL_I2C_MODE_NONE;
  hi2c->Lock = HAL_UNLOCKED;
}

// A NACK ends the transfer with a STOP: the peripheral sends it on its own
// in automatic end mode; otherwise it is asked for here.
bool acknowledge_failed(I2C_HandleTypeDef *hi2c, uint32_t isr, uint32_t Timeout,
                        HAL_TimeoutTypeDef &t) {
  if ((isr & I2C_ISR_NACKF) == 0U) {
    return false;
  }
  if ((hi2c->Instance->CR2 & I2C_CR2_AUTOEND) == 0U &&
      (hi2c->Instance->ISR & I2C_ISR_STOPF) == 0U) {
    SET_BIT(hi2c->Instance->CR2, I2C_CR2_STOP);
  }
  // The wait for the STOP is bounded by the caller's time limit; running out of it still goes on
  // to the clean-up below.
  while ((hi2c->Instance->ISR & I2C_ISR_STOPF) == 0U) {
    if (timed_out(Timeout, t)) {
      break;
    }
  }
  hi2c->Instance->ICR = I2C_ICR_NACKCF | I2C_ICR_STOPCF;
  flush_txdr(hi2c);
  // Removes the abandoned transfer's address, count and end mode from CR2, so none of it carries
  // into the next one.
  CLEAR_BIT(hi2c->Instance->CR2, kCr2TransferMask);
  hi2c->ErrorCode = hi2c->ErrorCode | HAL_I2C_ERROR_AF;
  release(hi2c);
  return true;
}

// The result is HAL_ERROR; the time-out itself shows only in ErrorCode, which HAL_I2C_GetError
// returns.
HAL_StatusTypeDef timeout_error(I2C_HandleTypeDef *hi2c) {
  hi2c->ErrorCode = hi2c->ErrorCode | HAL_I2C_ERROR_TIMEOUT;
  release(hi2c);
  return HAL_ERROR;
}

// Waits for `flag` set (or clear), watching for a NACK on the way.
HAL_StatusTypeDef wait_flag(I2C_HandleTypeDef *hi2c, uint32_t flag, bool set,
                            uint32_t Timeout, HAL_TimeoutTypeDef &t,
                            bool watch_nack) {
  while (true) {
    const uint32_t isr = hi2c->Instance->ISR;
    if (((isr & flag) != 0U) == set) {
      return HAL_OK;
    }
    // The NACK path has already released the handle and set its own error, so it returns without
    // going through timeout_error.
    if (watch_nack && acknowledge_failed(hi2c, isr, Timeout, t)) {
      return HAL_ERROR;
    }
    if (timed_out(Timeout, t)) {
      return timeout_error(hi2c);
    }
  }
}

// The filters may only change while the peripheral is off.
HAL_StatusTypeDef config_filter(I2C_HandleTypeDef *hi2c, uint32_t mask,
                                uint32_t value) {
  if (hi2c->State != HAL_I2C_STATE_READY) {
    return HAL_BUSY;
  }
  if (hi2c->Lock == HAL_LOCKED) {
    return HAL_BUSY;
  }
  hi2c->Lock = HAL_LOCKED;
  hi2c->State = HAL_I2C_STATE_BUSY;
  CLEAR_BIT(hi2c->Instance->CR1, I2C_CR1_PE);
  MODIFY_REG(hi2c->Instance->CR1, mask, value);
  // The read-back tells whether the bits were taken; the peripheral is enabled again either way.
  const bool stuck = (hi2c->Instance->CR1 & mask) == value;
  SET_BIT(hi2c->Instance->CR1, I2C_CR1_PE);
  hi2c->State = HAL_I2C_STATE_READY;
  hi2c->Lock = HAL_UNLOCKED;
  return stuck ? HAL_OK : HAL_ERROR;
}

} // namespace

HAL_StatusTypeDef HAL_I2C_Init(I2C_HandleTypeDef *hi2c) {
  if (hi2c == nullptr) {
    return HAL_ERROR;
  }
  // Board set-up runs only from the reset state. Failures below return the handle to that state,
  // so a retry runs it again.
  if (hi2c->State == HAL_I2C_STATE_RESET) {
    hi2c->Lock = HAL_UNLOCKED;
    HAL_I2C_MspInit(hi2c);
  }
  hi2c->State = HAL_I2C_STATE_BUSY;
  I2C_TypeDef *const i2c = hi2c->Instance;

  CLEAR_BIT(i2c->CR1, I2C_CR1_PE);
  // Reserved bits are masked off first, or the read-back below could differ for a usable timing.
  const uint32_t timing = hi2c->Init.Timing & kTimingMask;
  i2c->TIMINGR = timing;
  if (i2c->TIMINGR != timing) {
    // The timing only sticks while the peripheral is off and clocked.
    hi2c->ErrorCode = HAL_I2C_ERROR_INVALID_PARAM;
    hi2c->State = HAL_I2C_STATE_RESET;
    return HAL_ERROR;
  }

  // The address bits can be changed only while their enable bit is clear. An own address of zero
  // leaves the match disabled.
  CLEAR_BIT(i2c->OAR1, I2C_OAR1_OA1EN);
  if (hi2c->Init.OwnAddress1 != 0U) {
    uint32_t oar1 = I2C_OAR1_OA1EN | hi2c->Init.OwnAddress1;
    if (hi2c->Init.AddressingMode == I2C_ADDRESSINGMODE_10BIT) {
      oar1 |= I2C_OAR1_OA1MODE;
    }
    i2c->OAR1 = oar1;
  }
  if (hi2c->Init.AddressingMode == I2C_ADDRESSINGMODE_10BIT) {
    i2c->CR2 = I2C_CR2_ADD10;
  } else {
    CLEAR_BIT(i2c->CR2, I2C_CR2_ADD10);
  }
  // Slave side: NACK after each byte; automatic end for the master.
  SET_BIT(i2c->CR2, I2C_CR2_AUTOEND | I2C_CR2_NACK);

  CLEAR_BIT(i2c->OAR2, I2C_OAR2_OA2EN);
  i2c->OAR2 = hi2c->Init.DualAddressMode | hi2c->Init.OwnAddress2 |
              (hi2c->Init.OwnAddress2Masks << 8U);
  // This plain write replaces all of CR1, including the analog and digital filter bits, so filter
  // settings made before this call are lost.
  i2c->CR1 = hi2c->Init.GeneralCallMode | hi2c->Init.NoStretchMode;

  SET_BIT(i2c->CR1, I2C_CR1_PE);
  if ((i2c->CR1 & I2C_CR1_PE) == 0U) {
    hi2c->State = HAL_I2C_STATE_RESET;
    return HAL_ERROR;
  }
  hi2c->ErrorCode = HAL_I2C_ERROR_NONE;
  hi2c->State = HAL_I2C_STATE_READY;
  hi2c->PreviousState = 0U;
  hi2c->Mode = HAL_I2C_MODE_NONE;
  return HAL_OK;
}

__attribute__((weak)) void HAL_I2C_MspInit(I2C_HandleTypeDef *hi2c) {
  UNUSED(hi2c);
}

HAL_StatusTypeDef HAL_I2CEx_ConfigAnalogFilter(I2C_HandleTypeDef *hi2c,
                                               uint32_t AnalogFilter) {
  return config_filter(hi2c, I2C_CR1_ANFOFF, AnalogFilter & I2C_CR1_ANFOFF);
}

HAL_StatusTypeDef HAL_I2CEx_ConfigDigitalFilter(I2C_HandleTypeDef *hi2c,
                                                uint32_t DigitalFilter) {
  // Checked before the shift, as a larger value would spill out of the four-bit DNF field.
  if (DigitalFilter > 0xFU) {
    return HAL_ERROR;
  }
  return config_filter(hi2c, I2C_CR1_DNF_Msk, DigitalFilter << I2C_CR1_DNF_Pos);
}

HAL_StatusTypeDef HAL_I2C_Mem_Write(I2C_HandleTypeDef *hi2c,
                                    uint16_t DevAddress, uint16_t MemAddress,
                                    uint16_t MemAddSize, uint8_t *pData,
                                    uint16_t Size, uint32_t Timeout) {
  if (hi2c->State != HAL_I2C_STATE_READY) {
    return HAL_BUSY;
  }
  // Arguments are checked before the lock is taken, so this exit has nothing to release.
  if (pData == nullptr || Size == 0U ||
      (MemAddSize != I2C_MEMADD_SIZE_8BIT &&
       MemAddSize != I2C_MEMADD_SIZE_16BIT)) {
    hi2c->ErrorCode = HAL_I2C_ERROR_INVALID_PARAM;
    return HAL_ERROR;
  }
  if (hi2c->Lock == HAL_LOCKED) {
    return HAL_BUSY;
  }
  // From here on a failing wait_flag releases the handle itself, which is why the early returns
  // carry no unlock.
  hi2c->Lock = HAL_LOCKED;
  HAL_TimeoutTypeDef t;
  HAL_Timeout_Start(&t);

  // Waiting for a free bus has its own limit, I2C_TIMEOUT_BUSY, not the caller's. Nothing has been
  // addressed yet, so no NACK is watched for.
  if (wait_flag(hi2c, I2C_ISR_BUSY, false, I2C_TIMEOUT_BUSY, t, false) !=
      HAL_OK) {
    return HAL_ERROR;
  }
  hi2c->State = HAL_I2C_STATE_BUSY_TX;
  hi2c->Mode = HAL_I2C_MODE_MEM;
  hi2c->ErrorCode = HAL_I2C_ERROR_NONE;
  hi2c->pBuffPtr = pData;
  hi2c->XferCount = Size;

  // Memory address first, in reload mode so the data follow without a
  // repeated start.
  transfer_config(hi2c, DevAddress, MemAddSize, EndMode::Reload, true);
  if (wait_flag(hi2c, I2C_ISR_TXIS, true, Timeout, t, true) != HAL_OK) {
    return HAL_ERROR;
  }
  // High byte first: 0x1234 goes out as 0x12, then 0x34.
  if (MemAddSize == I2C_MEMADD_SIZE_16BIT) {
    hi2c->Instance->TXDR = static_cast<uint32_t>(MemAddress >> 8U) & 0xFFU;
    if (wait_flag(hi2c, I2C_ISR_TXIS, true, Timeout, t, true) != HAL_OK) {
      return HAL_ERROR;
    }
  }
  hi2c->Instance->TXDR = static_cast<uint32_t>(MemAddress) & 0xFFU;
  // TCR marks the counted bytes as sent; the peripheral then holds the clock until CR2 gets a new
  // count.
  if (wait_flag(hi2c, I2C_ISR_TCR, true, Timeout, t, true) != HAL_OK) {
    return HAL_ERROR;
  }

  // The payload in chunks of at most 255 bytes, the last one ending the
  // transfer with an automatic STOP.
  auto next_chunk = [&]() {
    // For 600 bytes: 255 and 255 in reload mode, then 90 with automatic end. Exactly 255 bytes fit
    // in one final chunk.
    if (hi2c->XferCount > kChunkMax) {
      hi2c->XferSize = static_cast<uint16_t>(kChunkMax);
      transfer_config(hi2c, DevAddress, kChunkMax, EndMode::Reload, false);
    } else {
      hi2c->XferSize = hi2c->XferCount;
      transfer_config(hi2c, DevAddress, hi2c->XferSize, EndMode::Autoend,
                      false);
    }
  };
  next_chunk();
  do {
    if (wait_flag(hi2c, I2C_ISR_TXIS, true, Timeout, t, true) != HAL_OK) {
      return HAL_ERROR;
    }
    hi2c->Instance->TXDR = *hi2c->pBuffPtr;
    hi2c->pBuffPtr = hi2c->pBuffPtr + 1;
    hi2c->XferCount = static_cast<uint16_t>(hi2c->XferCount - 1U);
    hi2c->XferSize = static_cast<uint16_t>(hi2c->XferSize - 1U);
    // The chunk is used up but data remain. After the last chunk there is no TCR to wait for:
    // automatic end raises STOPF instead.
    if (hi2c->XferCount != 0U && hi2c->XferSize == 0U) {
      if (wait_flag(hi2c, I2C_ISR_TCR, true, Timeout, t, true) != HAL_OK) {
        return HAL_ERROR;
      }
      next_chunk();
    }
  } while (hi2c->XferCount > 0U);

  if (wait_flag(hi2c, I2C_ISR_STOPF, true, Timeout, t, true) != HAL_OK) {
    return HAL_ERROR;
  }
  hi2c->Instance->ICR = I2C_ICR_STOPCF;
  CLEAR_BIT(hi2c->Instance->CR2, kCr2TransferMask);
  release(hi2c);
  return HAL_OK;
}

HAL_I2C_StateTypeDef HAL_I2C_GetState(const I2C_HandleTypeDef *hi2c) {
  return hi2c->State;
}

uint32_t HAL_I2C_GetError(const I2C_HandleTypeDef *hi2c) {
  return hi2c->ErrorCode;
}
