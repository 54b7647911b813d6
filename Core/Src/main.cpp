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
#include "stm32f3xx_it.h"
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
// Set by the tick that finishes a test, cleared by the loop as it sends the
// report: the report goes out even if the operator has moved on before the
// loop saw the finished state, and from samples that a regulation or a new
// test started meanwhile cannot overwrite.
volatile uint16_t Rapport_du;
volatile uint16_t Vitesse_Rapport[200];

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

// Set once every peripheral the button handlers reach is configured (end of
// start-up step 5); a press before that is dropped.
volatile uint8_t Init_terminee;

// ----------------------------------------------------- serial reports

// One piece of text, sent as it stands in the buffer; false when the link
// did not finish it in time. The piece is then lost, and so is the rest of
// its report: a report with a hole would read as a shorter, wrong vector,
// and a stalled link would hold the loop a second per remaining piece.
static bool Envoi_Texte(char *Tab2send) {
  return HAL_UART_Transmit(&huart2, reinterpret_cast<uint8_t *>(Tab2send),
                           static_cast<uint16_t>(strlen(Tab2send)),
                           1000U) != HAL_TIMEOUT;
}

static bool Envoi_Fixe(char *Tab2send, const char *texte) {
  strcpy(Tab2send, texte);
  return Envoi_Texte(Tab2send);
}

// The step report: three comment lines, then the 200 samples one number per
// transmission, so that a trace line can only fall between two numbers.
static void Envoi_Rapport_Indiciel(char *Tab2send,
                                   const volatile uint16_t *echantillons) {
  if (!Envoi_Fixe(Tab2send, "% ----------------Identification temporelle "
                            "----------- \n\r")) {
    return;
  }
  snprintf(Tab2send, 200U, "%% Reponse indicielle de r = %d%% a r = 100%% \n\r",
           static_cast<int>(r0));
  if (!Envoi_Texte(Tab2send) ||
      !Envoi_Fixe(Tab2send, "% Periode d'echantillonnage Te = 1ms\n\r")) {
    return;
  }
  snprintf(Tab2send, 200U, "Vitesse = [%d", static_cast<int>(echantillons[0]));
  if (!Envoi_Texte(Tab2send)) {
    return;
  }
  for (int i = 1; i < 200; i = i + 1) {
    snprintf(Tab2send, 200U, ", %d", static_cast<int>(echantillons[i]));
    if (!Envoi_Texte(Tab2send)) {
      return;
    }
  }
  (void)Envoi_Fixe(Tab2send, "]; \n\n\r");
}

// One vector of the harmonic report, without its opening piece.
static bool Envoi_Suite(char *Tab2send, const volatile float *valeurs,
                        const char *format, const char *fin) {
  for (int i = 1; i < 15; i = i + 1) {
    snprintf(Tab2send, 200U, format, printf_float(valeurs[i]));
    if (!Envoi_Texte(Tab2send)) {
      return false;
    }
  }
  return Envoi_Fixe(Tab2send, fin);
}

// The harmonic report: frequency, gain (dB) and phase (degrees) vectors.
static void Envoi_Rapport_Harmonique(char *Tab2send) {
  snprintf(Tab2send, 200U,
           "%% Reponse harmonique. \n\r%% Gain en dB et Phase en degres\n\rF "
           "= [%2.2f",
           printf_float(f[0]));
  if (!Envoi_Texte(Tab2send) ||
      !Envoi_Suite(Tab2send, f, ", %2.2f", "]; \n\r")) {
    return;
  }
  snprintf(Tab2send, 200U, "Gain = [%.2f", printf_float(G[0]));
  if (!Envoi_Texte(Tab2send) ||
      !Envoi_Suite(Tab2send, G, ", %.2f", "]; \n\r")) {
    return;
  }
  snprintf(Tab2send, 200U, "Phase = [%.2f", printf_float(phase[0]));
  if (Envoi_Texte(Tab2send)) {
    (void)Envoi_Suite(Tab2send, phase, ", %.2f", "]; \n\r\n\r");
  }
}

// Sends the start-up banner, in one transmission.
static void Envoi_Banniere(char *Tab2send) {
  (void)Envoi_Fixe(Tab2send, "\t\t *******************************\n\r"
                             "\t\t *\tKarsolen\n\r"
                             "\t\t *\tVeltrano v.0.5\n\r"
                             "\t\t *\t1 Fevrier 2023\n\r"
                             "\t\t *******************************\n\r");
}

// Step 3 of a pass: the report flag and the report of a finished test.
// Arming or running a test re-enables the next report. State 2 counts too:
// a start press that bounces can carry state 0 or 3 to 2 within one pass,
// and the finished test must still be reported.
static void Gestion_Rapports(uint16_t etat_lu, int *Transmission_serie,
                             char *Tab2send) {
  // A test the tick has finished goes first, whatever state the operator
  // has moved on to. Cleared before sending: a test finishing meanwhile is
  // reported on a later pass.
  const uint16_t fini = Rapport_du;
  if (fini != 0U) {
    Rapport_du = 0U;
    if (fini == 3U) {
      Envoi_Rapport_Indiciel(Tab2send, Vitesse_Rapport);
    } else {
      Envoi_Rapport_Harmonique(Tab2send);
    }
    *Transmission_serie = 1;
    return;
  }
  switch (etat_lu) {
  case 1U:
  case 2U:
  case 4U:
  case 5U:
    *Transmission_serie = 0;
    break;
  case 3U:
    if (*Transmission_serie == 0) {
      Envoi_Rapport_Indiciel(Tab2send, Vitesse);
    }
    *Transmission_serie = 1;
    break;
  case 6U:
    if (*Transmission_serie == 0) {
      Envoi_Rapport_Harmonique(Tab2send);
    }
    *Transmission_serie = 1;
    break;
  default:
    break;
  }
}

// ------------------------------------------------------- operator loop

// Step 2 of a pass: the lines of the state read. Lines a state does not
// write keep their text.
static void MiseAJour_Lignes(uint16_t etat_lu, char LigneAff[4][40]) {
  const size_t n = sizeof(LigneAff[0]);
  auto texte = [n](char *ligne, const char *t) { snprintf(ligne, n, "%s", t); };
  switch (etat_lu) {
  case 1:
    snprintf(LigneAff[0], n, "PWM=%d%% ...", static_cast<int>(r0));
    texte(LigneAff[1], "BP_UP ==> 100%");
    texte(LigneAff[2], " ");
    texte(LigneAff[3], " ");
    break;
  case 2:
    texte(LigneAff[0], "PWM=100% ...");
    snprintf(LigneAff[1], n, "Cpt_Acq = %d ...", compteur_Acq);
    LigneAff[2][0] = '\0';
    LigneAff[3][0] = '\0';
    break;
  case 3:
  case 6:
    texte(LigneAff[0], (etat_lu == 3) ? "Done. Bis?" : "Done Bis?");
    texte(LigneAff[1], "BP_UP 2* Id. temp");
    texte(LigneAff[2], "BP_Down 2* Id. freq");
    texte(LigneAff[3], "BP_Left Regul.");
    break;
  case 4:
    texte(LigneAff[0], "Analyse harmonique");
    texte(LigneAff[1], "Appuyez une 2e");
    texte(LigneAff[2], "fois sur BP_Down");
    LigneAff[3][0] = '\0';
    break;
  case 5: {
    snprintf(LigneAff[0], n, "%u / %d", static_cast<unsigned>(count_it),
             compteur_Acq);
    texte(LigneAff[1], "Patientez ...");
    // The tick that closes the last frequency sets cf to Nb_freq a moment
    // before etat becomes 6: the last frequency stays on the line then.
    const int k = cf;
    const int shown = (k < Nb_freq) ? k : Nb_freq - 1;
    snprintf(LigneAff[2], n, "f = %2.2f Hz", printf_float(f[shown]));
    if (k > 0) {
      snprintf(LigneAff[3], n, "G=%2.1f,Ph=%2.1f", printf_float(G[k - 1]),
               printf_float(phase[k - 1]));
    }
    break;
  }
  default:
    break;
  }
}

// Step 4 of a pass: the whole screen redrawn.
static void Affichage(char LigneAff[4][40]) {
  ssd1306_Fill(Black);
  for (uint8_t i = 0U; i < 4U; i++) {
    ssd1306_SetCursor(5U, static_cast<uint8_t>(5U + 15U * i));
    (void)ssd1306_WriteString(LigneAff[i], Font_7x10, White);
  }
  ssd1306_UpdateScreen();
}

// ------------------------------------------------------ LED expander

// One write frame: opcode, register, value, with the chip select low around
// it. Handlers write the LEDs too; one landing inside this frame would cut or
// merge the two on the shared chip select, so the frame runs with interrupts
// masked. The caller's mask is restored, not cleared: handlers call this.
// The frame takes 6 us on the bus; a bus that does not clock loses it after
// at most 2 ms, not a second with every interrupt held off.
static void mcp23s08_frame(const uint8_t frame[3]) {
  const uint32_t primask = __get_PRIMASK();
  __disable_irq();
  HAL_GPIO_WritePin(GPIOA, GPIO_PIN_15, GPIO_PIN_RESET);
  (void)HAL_SPI_Transmit(&hspi1, frame, 3U, 2U);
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
  // An 8-bit pass counter, as the chase is defined: callers keep Combien
  // at 255 or below.
  // NOLINTNEXTLINE(bugprone-too-small-loop-variable)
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
  // Static, not on the stack: the reports' formatted printing runs on top
  // of main's frame, the deepest path of the image.
  static char Tab2send[200];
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
  Init_terminee = 1;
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
