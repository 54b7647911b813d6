/*
 * Drives two timers, TIM2 and TIM17, through their registers: time base, clock source, trigger
 * output, PWM on channel 1, break stage and update interrupt. An init call comes first, because it
 * sets the timer and channel states to READY, which the start calls demand. The configuration
 * calls hold Lock while they write, then read registers back and return HAL_ERROR if the settings
 * did not stick. Base tick and PWM share one counter, so the stop calls look at the enabled
 * outputs before halting it.
 */
#include "stm32f3xx_hal.h"

namespace {

// TIM2 is a general-purpose timer with a 32-bit counter and no outputs
// stage; TIM17 has a repetition counter, complementary output and break.
bool has_advanced_output(const TIM_TypeDef *tim) {
  return tim == TIM17;
}

// TIM17 only counts up and has no direction or centre-aligned bits, so CounterMode is applied to
// TIM2 alone.
bool has_counter_mode(const TIM_TypeDef *tim) {
  return tim == TIM2;
}

// Of these entries only ChannelState[0] is read back here, by HAL_TIM_PWM_Start.
void set_all_channels(TIM_HandleTypeDef *htim,
                      HAL_TIM_ChannelStateTypeDef state) {
  for (uint32_t i = 0U; i < 4U; ++i) {
    htim->ChannelState[i] = state;
    htim->ChannelNState[i] = state;
  }
}

// CR1 is built in a local and written once, so the timer never sees a half-changed setting. Bits
// outside the masks, CEN among them, keep their value.
void base_set_config(TIM_HandleTypeDef *htim) {
  TIM_TypeDef *tim = htim->Instance;
  uint32_t cr1 = tim->CR1;
  if (has_counter_mode(tim)) {
    cr1 = (cr1 & ~(TIM_CR1_DIR | TIM_CR1_CMS)) | htim->Init.CounterMode;
  }
  cr1 = (cr1 & ~(TIM_CR1_CKD | TIM_CR1_ARPE)) | htim->Init.ClockDivision |
        htim->Init.AutoReloadPreload;
  tim->CR1 = cr1;
  // Both registers hold one less than the count. When counting up, Prescaler 71 and Period 999
  // give (71 + 1) * (999 + 1) = 72000 timer clocks per period.
  tim->ARR = htim->Init.Period;
  tim->PSC = htim->Init.Prescaler;
  if (has_advanced_output(tim)) {
    tim->RCR = htim->Init.RepetitionCounter;
  }
  // Loads the prescaler now; the update flag is left set.
  tim->EGR = TIM_EGR_UG;
}

// Common body of both init calls; `pwm` only selects which MspInit hook runs.
HAL_StatusTypeDef time_base_init(TIM_HandleTypeDef *htim, bool pwm) {
  if (htim == nullptr || htim->Instance == nullptr) {
    return HAL_ERROR;
  }
  // The hook runs only for a handle in RESET, and before the first register write, so that an
  // override can switch on the timer's clock in time. Initialising again from another state skips
  // it and leaves Lock alone.
  if (htim->State == HAL_TIM_STATE_RESET) {
    htim->Lock = HAL_UNLOCKED;
    if (pwm) {
      HAL_TIM_PWM_MspInit(htim);
    } else {
      HAL_TIM_Base_MspInit(htim);
    }
  }
  htim->State = HAL_TIM_STATE_BUSY;
  base_set_config(htim);
  // An unclocked timer keeps nothing: the time base reads back as written.
  if (htim->Instance->ARR != htim->Init.Period ||
      htim->Instance->PSC != htim->Init.Prescaler) {
    htim->State = HAL_TIM_STATE_ERROR;
    return HAL_ERROR;
  }
  set_all_channels(htim, HAL_TIM_CHANNEL_STATE_READY);
  htim->State = HAL_TIM_STATE_READY;
  return HAL_OK;
}

// Tells the stop calls whether an output still needs the counter. The complementary output CC1NE
// counts as well.
bool any_output_enabled(const TIM_TypeDef *tim) {
  return (tim->CCER & (TIM_CCER_CC1E | TIM_CCER_CC1NE | TIM_CCER_CC2E |
                       TIM_CCER_CC3E | TIM_CCER_CC4E)) != 0U;
}

} // namespace

HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef *htim) {
  return time_base_init(htim, false);
}

HAL_StatusTypeDef HAL_TIM_PWM_Init(TIM_HandleTypeDef *htim) {
  return time_base_init(htim, true);
}

// Empty default; the linker prefers a non-weak definition of the same name.
__attribute__((weak)) void HAL_TIM_Base_MspInit(TIM_HandleTypeDef *htim) {
  UNUSED(htim);
}

__attribute__((weak)) void HAL_TIM_PWM_MspInit(TIM_HandleTypeDef *htim) {
  UNUSED(htim);
}

// Refused unless the timer is stopped: a running tick keeps its phase.
HAL_StatusTypeDef HAL_TIM_Base_Start_IT(TIM_HandleTypeDef *htim) {
  if (htim->State != HAL_TIM_STATE_READY) {
    return HAL_ERROR;
  }
  // BUSY makes a second start fail until HAL_TIM_Base_Stop_IT sets READY again.
  htim->State = HAL_TIM_STATE_BUSY;
  // If the update flag is still set, as init leaves it, the interrupt is requested right here and
  // not one period later.
  SET_BIT(htim->Instance->DIER, TIM_DIER_UIE);
  SET_BIT(htim->Instance->CR1, TIM_CR1_CEN);
  return HAL_OK;
}

// The counter and the update flag stay as they are.
HAL_StatusTypeDef HAL_TIM_Base_Stop_IT(TIM_HandleTypeDef *htim) {
  CLEAR_BIT(htim->Instance->DIER, TIM_DIER_UIE);
  // A running PWM channel keeps CC1E set, so ending the tick does not freeze its waveform.
  if (!any_output_enabled(htim->Instance)) {
    CLEAR_BIT(htim->Instance->CR1, TIM_CR1_CEN);
  }
  htim->State = HAL_TIM_STATE_READY;
  return HAL_OK;
}

HAL_StatusTypeDef
HAL_TIM_ConfigClockSource(TIM_HandleTypeDef *htim,
                          TIM_ClockConfigTypeDef *sClockSourceConfig) {
  if (htim->Lock == HAL_LOCKED) {
    return HAL_BUSY;
  }
  // Only the internal clock is supported by this subset.
  if (sClockSourceConfig->ClockSource != TIM_CLOCKSOURCE_INTERNAL) {
    return HAL_ERROR;
  }
  htim->Lock = HAL_LOCKED;
  htim->State = HAL_TIM_STATE_BUSY;
  // With the slave mode, trigger and external clock fields all zero, the prescaler is fed by the
  // internal clock.
  const uint32_t slave_bits = TIM_SMCR_SMS | TIM_SMCR_SMS_3 | TIM_SMCR_TS |
                              TIM_SMCR_ETF | TIM_SMCR_ETPS | TIM_SMCR_ECE |
                              TIM_SMCR_ETP;
  CLEAR_BIT(htim->Instance->SMCR, slave_bits);
  const bool internal = (htim->Instance->SMCR & slave_bits) == 0U;
  // ERROR also blocks HAL_TIM_Base_Start_IT, which accepts only READY.
  htim->State = internal ? HAL_TIM_STATE_READY : HAL_TIM_STATE_ERROR;
  htim->Lock = HAL_UNLOCKED;
  return internal ? HAL_OK : HAL_ERROR;
}

HAL_StatusTypeDef
HAL_TIMEx_MasterConfigSynchronization(TIM_HandleTypeDef *htim,
                                      TIM_MasterConfigTypeDef *sMasterConfig) {
  if (htim->Lock == HAL_LOCKED) {
    return HAL_BUSY;
  }
  if (htim->Instance != TIM2) {
    return HAL_ERROR; // the only master timer of this subset
  }
  htim->Lock = HAL_LOCKED;
  MODIFY_REG(htim->Instance->CR2, TIM_CR2_MMS,
             sMasterConfig->MasterOutputTrigger);
  MODIFY_REG(htim->Instance->SMCR, TIM_SMCR_MSM,
             sMasterConfig->MasterSlaveMode);
  // A trigger or mode value with bits outside its field can never match the masked read-back, so
  // it ends in HAL_ERROR.
  const bool held =
      (htim->Instance->CR2 & TIM_CR2_MMS) ==
          sMasterConfig->MasterOutputTrigger &&
      (htim->Instance->SMCR & TIM_SMCR_MSM) == sMasterConfig->MasterSlaveMode;
  htim->Lock = HAL_UNLOCKED;
  return held ? HAL_OK : HAL_ERROR;
}

// Sets up channel 1 and leaves its output off; HAL_TIM_PWM_Start turns it on.
HAL_StatusTypeDef HAL_TIM_PWM_ConfigChannel(TIM_HandleTypeDef *htim,
                                            TIM_OC_InitTypeDef *sConfig,
                                            uint32_t Channel) {
  if (htim->Lock == HAL_LOCKED) {
    return HAL_BUSY;
  }
  if (Channel != TIM_CHANNEL_1) {
    return HAL_ERROR;
  }
  htim->Lock = HAL_LOCKED;
  TIM_TypeDef *tim = htim->Instance;
  // The hardware accepts writes to CC1S only while the channel is off, so this must precede the
  // CCMR1 change.
  CLEAR_BIT(tim->CCER, TIM_CCER_CC1E);
  MODIFY_REG(tim->CCMR1, TIM_CCMR1_OC1M | TIM_CCMR1_CC1S, sConfig->OCMode);
  uint32_t ccer = (tim->CCER & ~TIM_CCER_CC1P) | sConfig->OCPolarity;
  if (has_advanced_output(tim)) {
    ccer = (ccer & ~(TIM_CCER_CC1NP | TIM_CCER_CC1NE)) |
           (sConfig->OCNPolarity << 2U);
    MODIFY_REG(tim->CR2, TIM_CR2_OIS1 | TIM_CR2_OIS1N,
               sConfig->OCIdleState | sConfig->OCNIdleState);
  }
  tim->CCER = ccer;
  // On a first configuration preload is still off and the value acts at once; with preload already
  // on it waits for the next update. In PWM mode 1, counting up, Pulse 250 with Period 999 is
  // active for 250 of 1000 ticks, or 25 %.
  tim->CCR1 = sConfig->Pulse;
  // Compare preload: a new duty starts at the next period.
  MODIFY_REG(tim->CCMR1, TIM_CCMR1_OC1PE | TIM_CCMR1_OC1FE,
             TIM_CCMR1_OC1PE | sConfig->OCFastMode);
  const uint32_t mode_bits =
      TIM_CCMR1_OC1M | TIM_CCMR1_CC1S | TIM_CCMR1_OC1PE | TIM_CCMR1_OC1FE;
  // Only CCMR1 is checked: HAL_OK says nothing about CCER, CCR1 or CR2.
  const bool held = (tim->CCMR1 & mode_bits) ==
                    (sConfig->OCMode | TIM_CCMR1_OC1PE | sConfig->OCFastMode);
  htim->Lock = HAL_UNLOCKED;
  return held ? HAL_OK : HAL_ERROR;
}

// Configure the channel before calling this with a lock level set: depending on the level, the
// lock also freezes idle, polarity and compare mode bits that HAL_TIM_PWM_ConfigChannel writes.
HAL_StatusTypeDef HAL_TIMEx_ConfigBreakDeadTime(
    TIM_HandleTypeDef *htim,
    TIM_BreakDeadTimeConfigTypeDef *sBreakDeadTimeConfig) {
  if (htim->Lock == HAL_LOCKED) {
    return HAL_BUSY;
  }
  if (!has_advanced_output(htim->Instance)) {
    return HAL_ERROR;
  }
  htim->Lock = HAL_LOCKED;
  const TIM_BreakDeadTimeConfigTypeDef &c = *sBreakDeadTimeConfig;
  // TIM17 has one break input: the second break's settings do not apply.
  const uint32_t bdtr = (c.DeadTime & TIM_BDTR_DTG) | c.LockLevel |
                        c.OffStateIDLEMode | c.OffStateRunMode | c.BreakState |
                        c.BreakPolarity | c.AutomaticOutput |
                        ((c.BreakFilter << TIM_BDTR_BKF_Pos) & TIM_BDTR_BKF);
  // The whole register is replaced, which clears MOE and so turns the outputs off.
  // HAL_TIM_PWM_Start sets it again, or the hardware does when automatic output is on, hence the
  // mask in the comparison below.
  htim->Instance->BDTR = bdtr;
  // Once locked, the register ignores further writes until a reset.
  const bool held = (htim->Instance->BDTR & ~TIM_BDTR_MOE) == bdtr;
  htim->Lock = HAL_UNLOCKED;
  return held ? HAL_OK : HAL_ERROR;
}

// Refused unless the channel is stopped; a compare value written before a
// refused start still takes effect at the next period.
HAL_StatusTypeDef HAL_TIM_PWM_Start(TIM_HandleTypeDef *htim, uint32_t Channel) {
  if (Channel != TIM_CHANNEL_1 ||
      htim->ChannelState[0] != HAL_TIM_CHANNEL_STATE_READY) {
    return HAL_ERROR;
  }
  htim->ChannelState[0] = HAL_TIM_CHANNEL_STATE_BUSY;
  TIM_TypeDef *tim = htim->Instance;
  SET_BIT(tim->CCER, TIM_CCER_CC1E);
  // TIM17 drives its pins only while MOE is set; CC1E alone is not enough there.
  if (has_advanced_output(tim)) {
    SET_BIT(tim->BDTR, TIM_BDTR_MOE);
  }
  SET_BIT(tim->CR1, TIM_CR1_CEN);
  return HAL_OK;
}

// The compare value is kept for the next start.
HAL_StatusTypeDef HAL_TIM_PWM_Stop(TIM_HandleTypeDef *htim, uint32_t Channel) {
  if (Channel != TIM_CHANNEL_1) {
    return HAL_ERROR;
  }
  TIM_TypeDef *tim = htim->Instance;
  CLEAR_BIT(tim->CCER, TIM_CCER_CC1E);
  // CC1E is already cleared, so this test sees only the outputs that remain.
  if (has_advanced_output(tim) && !any_output_enabled(tim)) {
    CLEAR_BIT(tim->BDTR, TIM_BDTR_MOE);
  }
  if (!any_output_enabled(tim)) {
    CLEAR_BIT(tim->CR1, TIM_CR1_CEN);
  }
  htim->ChannelState[0] = HAL_TIM_CHANNEL_STATE_READY;
  return HAL_OK;
}

void HAL_TIM_IRQHandler(TIM_HandleTypeDef *htim) {
  TIM_TypeDef *tim = htim->Instance;
  // The flag also sets on updates while the interrupt is disabled, so both bits are tested.
  if ((tim->SR & TIM_SR_UIF) != 0U && (tim->DIER & TIM_DIER_UIE) != 0U) {
    // Writing 1 leaves a flag alone, so this plain store clears UIF only, whereas a
    // read-modify-write could wipe a flag set in between. Clearing before the callback lets an
    // update that arrives during it raise the interrupt again.
    tim->SR = ~TIM_SR_UIF; // flags clear on writing 0
    HAL_TIM_PeriodElapsedCallback(htim);
  }
}

// Empty default that runs in interrupt context; an override can tell the timers apart by
// htim->Instance.
__attribute__((weak)) void
HAL_TIM_PeriodElapsedCallback(TIM_HandleTypeDef *htim) {
  UNUSED(htim);
}
