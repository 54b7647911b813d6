// Timers: time base with its update interrupt, PWM on channel 1, clock
// source, master mode, break and dead time.
#pragma once

#include "stm32f3xx_hal_def.h"

// The counter hardware divides by the register values plus one. At 72 MHz a Prescaler of 71 gives
// 1 MHz, and a Period of 999 then gives an update every 1000 counts, or 1 kHz.
typedef struct {
  uint32_t Prescaler;
  uint32_t CounterMode;
  uint32_t Period;
  uint32_t ClockDivision;
  // On timers that have this counter, the update event comes once every value + 1 periods.
  uint32_t RepetitionCounter;
  uint32_t AutoReloadPreload;
} TIM_Base_InitTypeDef;

typedef struct {
  uint32_t OCMode;
  // Compare value in counter ticks, measured against Period. With a Period of 999, a Pulse of 250
  // gives a duty of 250 / 1000, or 25 %.
  uint32_t Pulse;
  uint32_t OCPolarity;
  uint32_t OCNPolarity;
  uint32_t OCFastMode;
  uint32_t OCIdleState;
  uint32_t OCNIdleState;
} TIM_OC_InitTypeDef;

typedef struct {
  uint32_t ClockSource;
  uint32_t ClockPolarity;
  uint32_t ClockPrescaler;
  uint32_t ClockFilter;
} TIM_ClockConfigTypeDef;

typedef struct {
  uint32_t MasterOutputTrigger;
  uint32_t MasterOutputTrigger2;
  uint32_t MasterSlaveMode;
} TIM_MasterConfigTypeDef;

// These settings share the BDTR register, which also holds the main output enable, so they matter
// for PWM on timers with a break stage.
typedef struct {
  uint32_t OffStateRunMode;
  uint32_t OffStateIDLEMode;
  uint32_t LockLevel;
  // A coded value: up to 127 it counts dead-time clock ticks directly, while larger codes use
  // coarser steps.
  uint32_t DeadTime;
  uint32_t BreakState;
  uint32_t BreakPolarity;
  uint32_t BreakFilter;
  uint32_t Break2State;
  uint32_t Break2Polarity;
  uint32_t Break2Filter;
  uint32_t AutomaticOutput;
} TIM_BreakDeadTimeConfigTypeDef;

// READY, BUSY and ERROR are separate bits, and RESET is the value of a zero-initialised handle.
typedef enum {
  HAL_TIM_STATE_RESET = 0x00U,
  HAL_TIM_STATE_READY = 0x01U,
  HAL_TIM_STATE_BUSY = 0x02U,
  HAL_TIM_STATE_ERROR = 0x04U
} HAL_TIM_StateTypeDef;

typedef enum {
  HAL_TIM_CHANNEL_STATE_RESET = 0x00U,
  HAL_TIM_CHANNEL_STATE_READY = 0x01U,
  HAL_TIM_CHANNEL_STATE_BUSY = 0x02U
} HAL_TIM_ChannelStateTypeDef;

typedef struct {
  TIM_TypeDef *Instance;
  TIM_Base_InitTypeDef Init;
  HAL_LockTypeDef Lock;
  volatile HAL_TIM_StateTypeDef State;
  // Kept apart from the timer's own State, so a channel can be claimed on its own.
  volatile HAL_TIM_ChannelStateTypeDef ChannelState[4];
  volatile HAL_TIM_ChannelStateTypeDef ChannelNState[4];
} TIM_HandleTypeDef;

#define TIM_COUNTERMODE_UP 0x00000000U
#define TIM_CLOCKDIVISION_DIV1 0x00000000U
#define TIM_AUTORELOAD_PRELOAD_DISABLE 0x00000000U
// With preload a new period waits for the next update event. Without it the change is immediate,
// and a counter already past a shorter period runs on to its full range before it wraps.
#define TIM_AUTORELOAD_PRELOAD_ENABLE TIM_CR1_ARPE

#define TIM_CLOCKSOURCE_INTERNAL 0x00001000U
#define TIM_CLOCKPOLARITY_NONINVERTED 0x00000000U
#define TIM_CLOCKPRESCALER_DIV1 0x00000000U

#define TIM_TRGO_RESET 0x00000000U
#define TIM_TRGO2_RESET 0x00000000U
#define TIM_MASTERSLAVEMODE_DISABLE 0x00000000U
#define TIM_MASTERSLAVEMODE_ENABLE TIM_SMCR_MSM

#define TIM_CHANNEL_1 0x00000000U

// In up-counting, the output is active while the counter is below Pulse. Zero therefore keeps it
// inactive, and a Pulse above Period keeps it active throughout.
#define TIM_OCMODE_PWM1 0x00000060U
#define TIM_OCPOLARITY_HIGH 0x00000000U
#define TIM_OCNPOLARITY_HIGH 0x00000000U
#define TIM_OCFAST_DISABLE 0x00000000U
// This bit is channel 1's place in CCMR1; another channel's fast bit lies elsewhere.
#define TIM_OCFAST_ENABLE TIM_CCMR1_OC1FE
#define TIM_OCIDLESTATE_RESET 0x00000000U
#define TIM_OCNIDLESTATE_RESET 0x00000000U

#define TIM_OSSR_DISABLE 0x00000000U
#define TIM_OSSI_DISABLE 0x00000000U
// Any higher level freezes parts of BDTR until the next reset, so later changes to these settings
// would be ignored.
#define TIM_LOCKLEVEL_OFF 0x00000000U
#define TIM_BREAK_DISABLE 0x00000000U
#define TIM_BREAK_ENABLE TIM_BDTR_BKE
#define TIM_BREAKPOLARITY_HIGH TIM_BDTR_BKP
#define TIM_BREAK2_DISABLE 0x00000000U
#define TIM_BREAK2POLARITY_LOW 0x00000000U
// Once a break has cleared the main output enable, the outputs stay off until software sets it
// again.
#define TIM_AUTOMATICOUTPUT_DISABLE 0x00000000U

// Base and PWM set-up have separate MspInit hooks, so board code has to supply the one that
// matches the init call it uses.
HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef *htim);
void HAL_TIM_Base_MspInit(TIM_HandleTypeDef *htim);
HAL_StatusTypeDef HAL_TIM_Base_Start_IT(TIM_HandleTypeDef *htim);
HAL_StatusTypeDef HAL_TIM_Base_Stop_IT(TIM_HandleTypeDef *htim);
HAL_StatusTypeDef
HAL_TIM_ConfigClockSource(TIM_HandleTypeDef *htim,
                          TIM_ClockConfigTypeDef *sClockSourceConfig);
HAL_StatusTypeDef
HAL_TIMEx_MasterConfigSynchronization(TIM_HandleTypeDef *htim,
                                      TIM_MasterConfigTypeDef *sMasterConfig);
HAL_StatusTypeDef HAL_TIM_PWM_Init(TIM_HandleTypeDef *htim);
void HAL_TIM_PWM_MspInit(TIM_HandleTypeDef *htim);
// Configure the channel and the break stage after HAL_TIM_PWM_Init and before HAL_TIM_PWM_Start,
// so that the pin does not start with old settings.
HAL_StatusTypeDef HAL_TIM_PWM_ConfigChannel(TIM_HandleTypeDef *htim,
                                            TIM_OC_InitTypeDef *sConfig,
                                            uint32_t Channel);
HAL_StatusTypeDef HAL_TIMEx_ConfigBreakDeadTime(
    TIM_HandleTypeDef *htim,
    TIM_BreakDeadTimeConfigTypeDef *sBreakDeadTimeConfig);
HAL_StatusTypeDef HAL_TIM_PWM_Start(TIM_HandleTypeDef *htim, uint32_t Channel);
HAL_StatusTypeDef HAL_TIM_PWM_Stop(TIM_HandleTypeDef *htim, uint32_t Channel);
void HAL_TIM_IRQHandler(TIM_HandleTypeDef *htim);
// Runs in interrupt context, so keep it short and share data with the foreground through volatile
// objects.
void HAL_TIM_PeriodElapsedCallback(TIM_HandleTypeDef *htim);
