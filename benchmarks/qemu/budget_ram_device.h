// The peripherals of the cycle-budget image are plain RAM (see the
// VELTRANO_RAM_REGISTERS branch of device_register.h). Nothing changes a
// flag by itself, so these routines put in the flags that the hardware
// would show at each point: a device idle with nothing in progress, a
// finished one-item conversion, a finished wait of the set-up.
#pragma once

#include <stdint.h>

// Every register of every block to zero (reset).
void ram_device_clear();
// In-progress bits done and ready flags up, for the waits of the set-up
// (clock ready, converter calibrated and ready, transfers finished).
void ram_device_settle();
// Before a tick: the update event of TIM2 pending, links idle, converter
// ready with nothing converted, no DMA event.
void ram_device_tick_pending();
// After the tick handler: true when it started a conversion.
bool ram_device_conversion_started();
// The conversion done and its one-item DMA transfer complete: the sample is
// in the element the channel points at, and the channel shows half and
// full transfer together.
void ram_device_conversion_done(uint16_t sample);
