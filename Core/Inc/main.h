// The instrument's foreground: start-up, operator loop, reports and the
// small drivers that live beside them.
#pragma once

#include <stdio.h>

#include "stm32f3xx_hal.h"

// A float for %f: picolibc's float-only formatted output takes its bit
// pattern (printf_float, from its stdio.h); a C library without it takes
// the float promoted to double.
#ifndef printf_float
#define printf_float(x) ((double)(x))
#endif

void Error_Handler(void);
void SystemClock_Config(void);
void SensMoteur(int S);

// Shared with the handlers; the handlers' own are in stm32f3xx_it.h.
extern volatile uint16_t etat;
extern volatile int compteur_Acq;
extern volatile uint16_t Vitesse[200];
extern volatile float G[30];
extern volatile float phase[30];
// A finished test not yet reported (3 step, 6 harmonic, 0 none), and the
// samples of the finished step test as its last tick left them.
extern volatile uint16_t Rapport_du;
extern volatile uint16_t Vitesse_Rapport[200];

extern const uint8_t Nb_freq;
extern const uint8_t Nb_periode_attente;
extern const uint8_t Nb_periode_mesure;
extern const float f[15];
extern const uint16_t r0;
extern const uint16_t AmpCos;
extern volatile uint8_t Init_terminee;

void mcp23s08_init(void);
void mcp23s08_write(uint8_t data);
void ARChenillard(int Combien);
