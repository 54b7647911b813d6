// The foreground of the instrument: start-up sequence, operator loop and
// reports, with the small drivers that live beside them.
#include "main.h"

#include <stdio.h>
#include <string.h>

#include "adc.h"
#include "dma.h"
#include "gpio.h"
#include "i2c.h"
#include "spi.h"
#include "ssd1306.h"
#include "tim.h"
#include "usart.h"

// ---------------------------------------------------------- shared state

// Operating state, 0 to 8: written by the handlers, read by the loop.
volatile uint16_t etat;
// State 2: step samples started; state 5: ticks into the current frequency.
volatile int compteur_Acq;
// Raw 12-bit speed samples; in states 5 and 7 only element 0 is used.
volatile uint16_t Vitesse[200];
// Gain (dB) and phase (degrees) per test frequency; 15 of 30 used.
volatile float G[30];
volatile float phase[30];

// ------------------------------------------------------ test parameters

const uint8_t Nb_freq = 15;
const uint8_t Nb_periode_attente = 4;
const uint8_t Nb_periode_mesure = 6;
// 0.2 x 250^(k/14) Hz, rounded to four decimals.
const float f[15] = {0.2000f,  0.2967f,  0.4401f,  0.6529f,  0.9686f,
                     1.4369f,  2.1317f,  3.1623f,  4.6912f,  6.9593f,
                     10.3239f, 15.3153f, 22.7199f, 33.7046f, 50.0000f};
const uint16_t r0 = 40;
const uint16_t AmpCos = 40;

// ----------------------------------------------------- serial reports

// Sends the start-up banner.
static void Envoi_Banniere(char *Tab2send) {
  (void)Tab2send;
}

// Step 3 of a pass: the report flag and the report of a finished test.
static void Gestion_Rapports(uint16_t etat_lu, int *Transmission_serie,
                             char *Tab2send) {
  (void)etat_lu;
  (void)Transmission_serie;
  (void)Tab2send;
}

// ------------------------------------------------------- operator loop

// Step 2 of a pass: the lines of the state read.
static void MiseAJour_Lignes(uint16_t etat_lu, char LigneAff[4][40]) {
  (void)etat_lu;
  (void)LigneAff;
}

// Step 4 of a pass: the whole screen redrawn.
static void Affichage(char LigneAff[4][40]) {
  (void)LigneAff;
}

// ------------------------------------------------------ LED expander

// One write frame: opcode, register, value, with the chip select low around
// it. Handlers write the LEDs too; one landing inside this frame would cut or
// merge the two on the shared chip select, so the frame runs with interrupts
// masked. The caller's mask is restored, not cleared: handlers call this.
static void mcp23s08_frame(const uint8_t frame[3]) {
  const uint32_t primask = __get_PRIMASK();
  __disable_irq();
  HAL_GPIO_WritePin(GPIOA, GPIO_PIN_15, GPIO_PIN_RESET);
  (void)HAL_SPI_Transmit(&hspi1, frame, 3U, 1000U);
  HAL_GPIO_WritePin(GPIOA, GPIO_PIN_15, GPIO_PIN_SET);
  __set_PRIMASK(primask);
}

// All eight expander pins become outputs (I/O direction register 0x00).
void mcp23s08_init(void) {
  const uint8_t frame[3] = {0x40U, 0x00U, 0x00U};
  mcp23s08_frame(frame);
}

// Bit n of data lights LED n (port register 0x09).
void mcp23s08_write(uint8_t data) {
  const uint8_t frame[3] = {0x40U, 0x09U, data};
  mcp23s08_frame(frame);
}

// Start-up chase: per pass a light runs out to LED 7 and back, 10 ms a step,
// then all off. Foreground only: it waits on the millisecond tick.
void ARChenillard(int Combien) {
  mcp23s08_init();
  for (uint8_t passe = 0U; passe < Combien;
       passe = static_cast<uint8_t>(passe + 1U)) {
    for (uint8_t motif = 0x01U; motif != 0U;
         motif = static_cast<uint8_t>(motif << 1U)) {
      mcp23s08_write(motif);
      HAL_Delay(10U);
    }
    for (uint8_t motif = 0x80U; motif != 0U;
         motif = static_cast<uint8_t>(motif >> 1U)) {
      mcp23s08_write(motif);
      HAL_Delay(10U);
    }
    mcp23s08_write(0x00U);
  }
}

// ------------------------------------------------------------- main

int main(void) {
  char LigneAff[4][40] = {"Veltrano v.0.5", "BP_UP 2* Id. temp",
                          "Down  2* Id. freq", "Right 1* Regul."};
  char Tab2send[200];
  int Transmission_serie = 0;

  HAL_Init();
  SystemClock_Config();
  MX_GPIO_Init();
  MX_DMA_Init();
  MX_ADC1_Init();
  MX_I2C1_Init();
  MX_SPI1_Init();
  MX_TIM2_Init();
  MX_TIM17_Init();
  MX_USART2_UART_Init();
  ssd1306_Init();

  HAL_GPIO_WritePin(GPIOC, GPIO_PIN_8, GPIO_PIN_SET);
  HAL_GPIO_WritePin(GPIOC, GPIO_PIN_7, GPIO_PIN_SET);
  HAL_GPIO_WritePin(GPIOC, GPIO_PIN_6, GPIO_PIN_SET);

  ARChenillard(2);
  Envoi_Banniere(Tab2send);

  while (1) {
    const uint16_t etat_lu = etat;
    MiseAJour_Lignes(etat_lu, LigneAff);
    Gestion_Rapports(etat_lu, &Transmission_serie, Tab2send);
    Affichage(LigneAff);
    // Until the display lands the loop has nothing to wait on.
    __WFI();
  }
}

// ------------------------------------------------------------- clocks

// HSI at 8 MHz clocks the core and both buses; the PLL (HSI/2 x 4 = 16 MHz)
// only clocks the converter.
void SystemClock_Config(void) {
  RCC_OscInitTypeDef RCC_OscInitStruct = {0, 0, 0, 0, 0, 0, 0, {0, 0, 0}};
  RCC_ClkInitTypeDef RCC_ClkInitStruct = {0, 0, 0, 0, 0};
  RCC_PeriphCLKInitTypeDef PeriphClkInit = {0, 0, 0, 0, 0, 0};

  RCC_OscInitStruct.OscillatorType = RCC_OSCILLATORTYPE_HSI;
  RCC_OscInitStruct.HSIState = RCC_HSI_ON;
  RCC_OscInitStruct.HSICalibrationValue = RCC_HSICALIBRATION_DEFAULT;
  RCC_OscInitStruct.PLL.PLLState = RCC_PLL_ON;
  RCC_OscInitStruct.PLL.PLLSource = RCC_PLLSOURCE_HSI;
  RCC_OscInitStruct.PLL.PLLMUL = RCC_PLL_MUL4;
  if (HAL_RCC_OscConfig(&RCC_OscInitStruct) != HAL_OK) {
    Error_Handler();
  }

  RCC_ClkInitStruct.ClockType = RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_SYSCLK |
                                RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
  RCC_ClkInitStruct.SYSCLKSource = RCC_SYSCLKSOURCE_HSI;
  RCC_ClkInitStruct.AHBCLKDivider = RCC_SYSCLK_DIV1;
  RCC_ClkInitStruct.APB1CLKDivider = RCC_HCLK_DIV1;
  RCC_ClkInitStruct.APB2CLKDivider = RCC_HCLK_DIV1;
  if (HAL_RCC_ClockConfig(&RCC_ClkInitStruct, FLASH_LATENCY_0) != HAL_OK) {
    Error_Handler();
  }

  PeriphClkInit.PeriphClockSelection = RCC_PERIPHCLK_I2C1 | RCC_PERIPHCLK_ADC12;
  PeriphClkInit.I2c1ClockSelection = RCC_I2C1CLKSOURCE_HSI;
  PeriphClkInit.Adc12ClockSelection = RCC_ADC12PLLCLK_DIV1;
  if (HAL_RCCEx_PeriphCLKConfig(&PeriphClkInit) != HAL_OK) {
    Error_Handler();
  }
}

// ---------------------------------------------------- motor direction

// Motor direction lines PC12, PD2, PC10, always written in that order.
// 0 stop, 1 the drive pattern of every test, 2 the other pattern.
void SensMoteur(int S) {
  static const GPIO_PinState kLevels[3][3] = {
      {GPIO_PIN_RESET, GPIO_PIN_RESET, GPIO_PIN_RESET},
      {GPIO_PIN_RESET, GPIO_PIN_SET, GPIO_PIN_SET},
      {GPIO_PIN_SET, GPIO_PIN_RESET, GPIO_PIN_RESET},
  };
  if (static_cast<unsigned>(S) > 2U) {
    return;
  }
  HAL_GPIO_WritePin(GPIOC, GPIO_PIN_12, kLevels[S][0]);
  HAL_GPIO_WritePin(GPIOD, GPIO_PIN_2, kLevels[S][1]);
  HAL_GPIO_WritePin(GPIOC, GPIO_PIN_10, kLevels[S][2]);
}

// ------------------------------------------------------------- failure

// The common stop of every failed initialisation: interrupts off, nothing
// shown, only a reset recovers.
void Error_Handler(void) {
  __disable_irq();
  while (1) {
    __NOP();
  }
}
