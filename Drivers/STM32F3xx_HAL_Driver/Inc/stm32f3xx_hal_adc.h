// ADC1: regulator start-up, enable, single regular conversions by software
// with DMA, overrun reporting.
#pragma once

#include "stm32f3xx_hal_def.h"
#include "stm32f3xx_hal_dma.h"

// Declares the settings, handle, constants and calls for running an ADC whose results are moved by
// DMA. A caller fills the handle's Instance and Init, passes it to HAL_ADC_Init, sets up the
// channel and then starts conversions with a buffer. Progress and faults are kept in the handle as
// bit masks, and are reported through the callbacks.
typedef struct {
  uint32_t ClockPrescaler;
  uint32_t Resolution;
  uint32_t DataAlign;
  uint32_t ScanConvMode;
  uint32_t EOCSelection;
  FunctionalState LowPowerAutoWait;
  FunctionalState ContinuousConvMode;
  uint32_t NbrOfConversion;
  FunctionalState DiscontinuousConvMode;
  uint32_t NbrOfDiscConversion;
  uint32_t ExternalTrigConv;
  uint32_t ExternalTrigConvEdge;
  FunctionalState DMAContinuousRequests;
  uint32_t Overrun;
} ADC_InitTypeDef;

typedef struct {
  uint32_t Channel;
  uint32_t Rank;
  uint32_t SamplingTime;
  uint32_t SingleDiff;
  uint32_t OffsetNumber;
  uint32_t Offset;
} ADC_ChannelConfTypeDef;

typedef struct {
  uint32_t Mode;
  uint32_t DMAAccessMode;
  uint32_t TwoSamplingDelay;
} ADC_MultiModeTypeDef;

// DMA_Handle is a pointer, so the DMA handle must live as long as this one is in use. State and
// ErrorCode are volatile because interrupt handlers and ordinary code share them.
typedef struct {
  ADC_TypeDef *Instance;
  ADC_InitTypeDef Init;
  DMA_HandleTypeDef *DMA_Handle;
  HAL_LockTypeDef Lock;
  volatile uint32_t State;
  volatile uint32_t ErrorCode;
} ADC_HandleTypeDef;

// Handle state bits.
#define HAL_ADC_STATE_RESET 0x00000000U
// The bits can be combined, so test them with a mask: ready with a finished conversion is 0x201.
// Reset is zero and can only be compared for equality.
#define HAL_ADC_STATE_READY 0x00000001U
#define HAL_ADC_STATE_BUSY_INTERNAL 0x00000002U
#define HAL_ADC_STATE_TIMEOUT 0x00000004U
#define HAL_ADC_STATE_ERROR_INTERNAL 0x00000010U
#define HAL_ADC_STATE_ERROR_CONFIG 0x00000020U
#define HAL_ADC_STATE_ERROR_DMA 0x00000040U
#define HAL_ADC_STATE_REG_BUSY 0x00000100U
#define HAL_ADC_STATE_REG_EOC 0x00000200U
#define HAL_ADC_STATE_REG_OVR 0x00000400U
#define HAL_ADC_STATE_REG_EOSMP 0x00000800U

#define HAL_ADC_ERROR_NONE 0x00U
#define HAL_ADC_ERROR_INTERNAL 0x01U
#define HAL_ADC_ERROR_OVR 0x02U
#define HAL_ADC_ERROR_DMA 0x04U

#define ADC_CLOCK_ASYNC_DIV1 0x00000000U
#define ADC_CLOCK_SYNC_PCLK_DIV1 (1U << ADC_CCR_CKMODE_Pos)
#define ADC_CLOCK_SYNC_PCLK_DIV2 (2U << ADC_CCR_CKMODE_Pos)
#define ADC_CLOCK_SYNC_PCLK_DIV4 ADC_CCR_CKMODE
#define ADC_RESOLUTION_12B 0x00000000U
#define ADC_DATAALIGN_RIGHT 0x00000000U
#define ADC_DATAALIGN_LEFT ADC_CFGR_ALIGN
#define ADC_SCAN_DISABLE 0x00000000U
#define ADC_SCAN_ENABLE 0x00000001U
// These are the status register's own flag masks, so a selection can be tested against ISR
// directly.
#define ADC_EOC_SINGLE_CONV ADC_ISR_EOC
#define ADC_EOC_SEQ_CONV ADC_ISR_EOS
#define ADC_SOFTWARE_START 0x00000001U
#define ADC_EXTERNALTRIGCONVEDGE_NONE 0x00000000U
#define ADC_OVR_DATA_OVERWRITTEN 0x00000000U
// On overrun the unread result is kept and the new one is lost; the overwrite setting does the
// reverse.
#define ADC_OVR_DATA_PRESERVED 0x00000001U

#define ADC_MODE_INDEPENDENT 0x00000000U
#define ADC_DMAACCESSMODE_DISABLED 0x00000000U
#define ADC_TWOSAMPLINGDELAY_1CYCLE 0x00000000U

#define ADC_CHANNEL_6 0x00000006U
#define ADC_REGULAR_RANK_1 0x00000001U
// 1.5 cycles of sampling plus 12.5 for a 12-bit conversion make 14 ADC clocks.
#define ADC_SAMPLETIME_1CYCLE_5 0x00000000U
#define ADC_SINGLE_ENDED 0x00000000U
#define ADC_OFFSET_NONE 0x00000000U

// Regulator start-up time and enable/disable waits.
#define ADC_STAB_DELAY_US 10U
// Waits count whole ticks, and the first tick may come just after the start, so a limit of 1 could
// be nearly used up at once.
#define ADC_ENABLE_TIMEOUT_MS 2U
#define ADC_DISABLE_TIMEOUT_MS 2U

HAL_StatusTypeDef HAL_ADC_Init(ADC_HandleTypeDef *hadc);
void HAL_ADC_MspInit(ADC_HandleTypeDef *hadc);
HAL_StatusTypeDef HAL_ADC_ConfigChannel(ADC_HandleTypeDef *hadc,
                                        ADC_ChannelConfTypeDef *sConfig);
HAL_StatusTypeDef
HAL_ADCEx_MultiModeConfigChannel(ADC_HandleTypeDef *hadc,
                                 ADC_MultiModeTypeDef *multimode);
// Length counts DMA transfers, not bytes, and the buffer must stay valid while the DMA writes to
// it.
HAL_StatusTypeDef HAL_ADC_Start_DMA(ADC_HandleTypeDef *hadc, uint32_t *pData,
                                    uint32_t Length);
void HAL_ADC_IRQHandler(ADC_HandleTypeDef *hadc);
uint32_t HAL_ADC_GetState(ADC_HandleTypeDef *hadc);
uint32_t HAL_ADC_GetError(ADC_HandleTypeDef *hadc);
// The callbacks run in interrupt context, so they should be short.
void HAL_ADC_ConvCpltCallback(ADC_HandleTypeDef *hadc);
void HAL_ADC_ConvHalfCpltCallback(ADC_HandleTypeDef *hadc);
void HAL_ADC_ErrorCallback(ADC_HandleTypeDef *hadc);
