/*
 * Runs DMA1 channels through a handle: set-up writes the channel's configuration, a start arms it
 * with addresses and a count, and the interrupt handler ends the transfer and calls back. State
 * and Lock guard this cycle: a start needs both free and takes both, and the end of a one-shot
 * transfer, an error or an abort gives them back. Initialisation must come first, as it works out
 * the flag shift the other calls use. It also clears the callbacks, so these are assigned between
 * initialisation and start.
 */
#include "stm32f3xx_hal.h"

namespace {

constexpr uint32_t kConfigBits = DMA_CCR_DIR | DMA_CCR_CIRC | DMA_CCR_PINC |
                                 DMA_CCR_MINC | DMA_CCR_PSIZE | DMA_CCR_MSIZE |
                                 DMA_CCR_PL | DMA_CCR_MEM2MEM;
constexpr uint32_t kInterruptBits = DMA_CCR_TCIE | DMA_CCR_HTIE | DMA_CCR_TEIE;
constexpr uint32_t kChannelStride = 20U; // bytes between channel blocks

// Moves a channel 1 flag mask to this handle's channel. Channel 3 has ChannelIndex 8, so bit 1
// becomes bit 9.
uint32_t flag(const DMA_HandleTypeDef *hdma, uint32_t channel1_flag) {
  return channel1_flag << hdma->ChannelIndex;
}

} // namespace

HAL_StatusTypeDef HAL_DMA_Init(DMA_HandleTypeDef *hdma) {
  if (hdma == nullptr || hdma->Instance == nullptr) {
    return HAL_ERROR;
  }
  hdma->State = HAL_DMA_STATE_BUSY;
  const uint32_t config = hdma->Init.Direction | hdma->Init.PeriphInc |
                          hdma->Init.MemInc | hdma->Init.PeriphDataAlignment |
                          hdma->Init.MemDataAlignment | hdma->Init.Mode |
                          hdma->Init.Priority;
  // EN and the interrupt enables are cleared in the same write, so the channel stays idle until a
  // start arms it.
  MODIFY_REG(hdma->Instance->CCR, kConfigBits | kInterruptBits | DMA_CCR_EN,
             config);
  // An unclocked or faulty controller drops the write: nothing would move.
  if ((hdma->Instance->CCR & (kConfigBits | kInterruptBits | DMA_CCR_EN)) !=
      config) {
    hdma->State = HAL_DMA_STATE_RESET;
    return HAL_ERROR;
  }
  // The channel's flags sit at 4 bits per channel in the controller's ISR.
  const uintptr_t offset = reinterpret_cast<uintptr_t>(hdma->Instance) -
                           reinterpret_cast<uintptr_t>(DMA1_Channel1);
  // The result is a bit shift, not a channel number: channel 3 lies 40 bytes after channel 1, and
  // 40 / 20 * 4 = 8.
  hdma->ChannelIndex = static_cast<uint32_t>(offset / kChannelStride) * 4U;
  hdma->DmaBaseAddress = DMA1;
  hdma->XferCpltCallback = nullptr;
  hdma->XferHalfCpltCallback = nullptr;
  hdma->XferErrorCallback = nullptr;
  hdma->XferAbortCallback = nullptr;
  hdma->ErrorCode = HAL_DMA_ERROR_NONE;
  hdma->State = HAL_DMA_STATE_READY;
  hdma->Lock = HAL_UNLOCKED;
  return HAL_OK;
}

// Arms the channel. The handle stays locked and busy until the transfer
// completes (or fails); a start in the meantime is refused and changes
// nothing.
HAL_StatusTypeDef HAL_DMA_Start_IT(DMA_HandleTypeDef *hdma, uint32_t SrcAddress,
                                   uint32_t DstAddress, uint32_t DataLength) {
  if (hdma->Lock == HAL_LOCKED) {
    return HAL_BUSY;
  }
  hdma->Lock = HAL_LOCKED;
  if (hdma->State != HAL_DMA_STATE_READY) {
    hdma->Lock = HAL_UNLOCKED;
    return HAL_BUSY;
  }
  hdma->State = HAL_DMA_STATE_BUSY;
  hdma->ErrorCode = HAL_DMA_ERROR_NONE;

  // The count and address registers accept writes only while EN is clear, and the handler leaves
  // EN set after a one-shot transfer.
  CLEAR_BIT(hdma->Instance->CCR, DMA_CCR_EN);
  // Flags left from an earlier run would raise an interrupt as soon as the enables go on.
  hdma->DmaBaseAddress->IFCR = flag(hdma, DMA_IFCR_CGIF1);
  hdma->Instance->CNDTR = DataLength;
  // DIR set means memory to peripheral, so the source is the memory side; otherwise the roles
  // swap.
  if ((hdma->Init.Direction & DMA_CCR_DIR) != 0U) {
    hdma->Instance->CPAR = DstAddress;
    hdma->Instance->CMAR = SrcAddress;
  } else {
    hdma->Instance->CPAR = SrcAddress;
    hdma->Instance->CMAR = DstAddress;
  }
  uint32_t interrupts = DMA_CCR_TCIE | DMA_CCR_TEIE;
  // The half-way callback is looked up here, so one assigned after the start gets no interrupt
  // until the next start.
  if (hdma->XferHalfCpltCallback != nullptr) {
    interrupts |= DMA_CCR_HTIE;
  }
  MODIFY_REG(hdma->Instance->CCR, kInterruptBits, interrupts);
  SET_BIT(hdma->Instance->CCR, DMA_CCR_EN);
  return HAL_OK;
}

// An idle handle gets HAL_ERROR with HAL_DMA_ERROR_NO_XFER. Aborting runs no callback.
HAL_StatusTypeDef HAL_DMA_Abort(DMA_HandleTypeDef *hdma) {
  if (hdma->State != HAL_DMA_STATE_BUSY) {
    hdma->ErrorCode = HAL_DMA_ERROR_NO_XFER;
    hdma->Lock = HAL_UNLOCKED;
    return HAL_ERROR;
  }
  CLEAR_BIT(hdma->Instance->CCR, kInterruptBits | DMA_CCR_EN);
  hdma->DmaBaseAddress->IFCR = flag(hdma, DMA_IFCR_CGIF1);
  hdma->State = HAL_DMA_STATE_READY;
  hdma->Lock = HAL_UNLOCKED;
  return HAL_OK;
}

// One call acknowledges everything the channel has to report: a completed
// transfer has also passed its half-way point, so both flags go together and
// the channel interrupt is taken once per transfer, however short.
void HAL_DMA_IRQHandler(DMA_HandleTypeDef *hdma) {
  const uint32_t flags = hdma->DmaBaseAddress->ISR;
  const uint32_t sources = hdma->Instance->CCR;
  const bool circular = (sources & DMA_CCR_CIRC) != 0U;

  if ((flags & flag(hdma, DMA_ISR_TCIF1)) != 0U &&
      (sources & DMA_CCR_TCIE) != 0U) {
    // A circular channel keeps running: its state stays busy, so HAL_DMA_Start_IT still refuses it
    // although the lock opens below.
    if (!circular) {
      CLEAR_BIT(hdma->Instance->CCR, kInterruptBits);
      hdma->State = HAL_DMA_STATE_READY;
    }
    hdma->DmaBaseAddress->IFCR =
        flag(hdma, DMA_IFCR_CTCIF1) | flag(hdma, DMA_IFCR_CHTIF1);
    // Flags are cleared and the handle is freed before the callback, so after a one-shot transfer
    // the callback may start the next one.
    hdma->Lock = HAL_UNLOCKED;
    if (hdma->XferCpltCallback != nullptr) {
      hdma->XferCpltCallback(hdma);
    }
  } else if ((flags & flag(hdma, DMA_ISR_HTIF1)) != 0U &&
             (sources & DMA_CCR_HTIE) != 0U) {
    if (!circular) {
      CLEAR_BIT(hdma->Instance->CCR, DMA_CCR_HTIE);
    }
    hdma->DmaBaseAddress->IFCR = flag(hdma, DMA_IFCR_CHTIF1);
    if (hdma->XferHalfCpltCallback != nullptr) {
      hdma->XferHalfCpltCallback(hdma);
    }
  } else if ((flags & flag(hdma, DMA_ISR_TEIF1)) != 0U &&
             (sources & DMA_CCR_TEIE) != 0U) {
    CLEAR_BIT(hdma->Instance->CCR, kInterruptBits);
    hdma->DmaBaseAddress->IFCR = flag(hdma, DMA_IFCR_CGIF1);
    hdma->ErrorCode = HAL_DMA_ERROR_TE;
    hdma->State = HAL_DMA_STATE_READY;
    hdma->Lock = HAL_UNLOCKED;
    if (hdma->XferErrorCallback != nullptr) {
      hdma->XferErrorCallback(hdma);
    }
  }
}

HAL_DMA_StateTypeDef HAL_DMA_GetState(DMA_HandleTypeDef *hdma) {
  return hdma->State;
}
