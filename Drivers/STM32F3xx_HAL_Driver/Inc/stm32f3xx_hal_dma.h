// DMA channels: one-shot and circular transfers with interrupts.
#pragma once

#include "stm32f3xx_hal_def.h"

// The fields take the DMA_ defines below, whose values already stand at their places in the
// channel's CCR. DMA_MINC_ENABLE | DMA_CIRCULAR therefore combines without any shifting.
typedef struct {
  uint32_t Direction;
  uint32_t PeriphInc;
  uint32_t MemInc;
  uint32_t PeriphDataAlignment;
  uint32_t MemDataAlignment;
  uint32_t Mode;
  uint32_t Priority;
} DMA_InitTypeDef;

typedef enum {
  HAL_DMA_STATE_RESET = 0x00U,
  HAL_DMA_STATE_READY = 0x01U,
  HAL_DMA_STATE_BUSY = 0x02U,
  HAL_DMA_STATE_TIMEOUT = 0x03U
} HAL_DMA_StateTypeDef;

// The struct carries a tag because its own callbacks take a pointer to it, before the typedef name
// exists.
typedef struct __DMA_HandleTypeDef {
  DMA_Channel_TypeDef *Instance;
  DMA_InitTypeDef Init;
  HAL_LockTypeDef Lock;
  volatile HAL_DMA_StateTypeDef State;
  // Untyped, so one DMA driver serves any peripheral. The callback has to cast it back to the
  // handle type that __HAL_LINKDMA stored, as the ADC driver does.
  void *Parent;
  // The ADC driver assigns its callbacks before it starts the channel, so the first interrupt
  // already finds them.
  void (*XferCpltCallback)(struct __DMA_HandleTypeDef *hdma);
  void (*XferHalfCpltCallback)(struct __DMA_HandleTypeDef *hdma);
  void (*XferErrorCallback)(struct __DMA_HandleTypeDef *hdma);
  void (*XferAbortCallback)(struct __DMA_HandleTypeDef *hdma);
  volatile uint32_t ErrorCode;
  DMA_TypeDef *DmaBaseAddress;
  uint32_t ChannelIndex; // bit position of the channel's flags in ISR
} DMA_HandleTypeDef;

#define DMA_PERIPH_TO_MEMORY 0x00000000U
#define DMA_MEMORY_TO_PERIPH DMA_CCR_DIR
#define DMA_PINC_ENABLE DMA_CCR_PINC
#define DMA_PINC_DISABLE 0x00000000U
#define DMA_MINC_ENABLE DMA_CCR_MINC
#define DMA_MINC_DISABLE 0x00000000U
#define DMA_PDATAALIGN_BYTE 0x00000000U
// The peripheral size is a two-bit field at bits 8-9 and the memory size one at bits 10-11.
// Halfword is thus 0x100 here but 0x400 there, and the two sets are not interchangeable.
#define DMA_PDATAALIGN_HALFWORD 0x00000100U
#define DMA_PDATAALIGN_WORD 0x00000200U
#define DMA_MDATAALIGN_BYTE 0x00000000U
#define DMA_MDATAALIGN_HALFWORD 0x00000400U
#define DMA_MDATAALIGN_WORD 0x00000800U
#define DMA_NORMAL 0x00000000U
#define DMA_CIRCULAR DMA_CCR_CIRC
#define DMA_PRIORITY_LOW 0x00000000U
// Priority is a two-bit field at bits 12-13, so the levels step by 0x1000.
#define DMA_PRIORITY_MEDIUM 0x00001000U
#define DMA_PRIORITY_HIGH 0x00002000U
#define DMA_PRIORITY_VERY_HIGH 0x00003000U

#define HAL_DMA_ERROR_NONE 0x00000000U
// One bit per cause, so several errors can be held in ErrorCode together.
#define HAL_DMA_ERROR_TE 0x00000001U
#define HAL_DMA_ERROR_NO_XFER 0x00000004U

// Links a peripheral handle and its DMA handle both ways.
#define __HAL_LINKDMA(HANDLE, FIELD, DMA_HANDLE)                               \
  do {                                                                         \
    (HANDLE)->FIELD = &(DMA_HANDLE);                                           \
    (DMA_HANDLE).Parent = (HANDLE);                                            \
  } while (0)

HAL_StatusTypeDef HAL_DMA_Init(DMA_HandleTypeDef *hdma);
HAL_StatusTypeDef HAL_DMA_Start_IT(DMA_HandleTypeDef *hdma, uint32_t SrcAddress,
                                   uint32_t DstAddress, uint32_t DataLength);
HAL_StatusTypeDef HAL_DMA_Abort(DMA_HandleTypeDef *hdma);
void HAL_DMA_IRQHandler(DMA_HandleTypeDef *hdma);
HAL_DMA_StateTypeDef HAL_DMA_GetState(DMA_HandleTypeDef *hdma);
