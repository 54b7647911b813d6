// The driver of the cycle-budget image: sets up each kind of tick, takes
// the firmware's tick and sample handlers as real interrupts and marks each
// handler run as one region for the instruction counter (the QEMU plugin
// insn_count_plugin.c). The report lines go out through semihosting.
#pragma once

// An interrupt without work of its own, for the baseline region.
constexpr unsigned kBaselineIrq = 0U;

extern "C" {
void budget_systick(void);
void budget_empty_irq(void);
// The counter starts a region at the first instruction of begin and ends it
// at the first instruction of end.
void budget_region_begin(void);
void budget_region_end(void);
// Known instruction counts, to check the counter (count_check.cpp).
void budget_count_check(void);
}

// Static storage as at reset: initialised data copied, the rest zeroed,
// every peripheral register zero.
void budget_power_up();
void budget_main();
