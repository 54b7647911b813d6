/*
 * Maps an exception number to a readable name by searching the core's table, then the device's.
 */
#include "exception_names.h"

#include <array>

#include "machine.h"
#include "stm32f334x8_tables.h"

namespace sim {
namespace {

struct Named {
  int number; // exception number
  const char *name;
};

// The core's own; the device's come from the generated interrupt list.
constexpr Named kNames[] = {
    {1, "Reset"},    {2, "NMI"},        {3, "HardFault"}, {4, "MemManage"},
    {5, "BusFault"}, {6, "UsageFault"}, {11, "SVCall"},   {12, "DebugMonitor"},
    {14, "PendSV"},  {15, "SysTick"},
};

} // namespace

std::string exception_name(int exception) {
  for (const Named &n : kNames) {
    if (n.number == exception) {
      return n.name;
    }
  }
  for (const DeviceInterrupt &d : kDeviceInterrupts) {
    if (exception_of(d.irq) == exception) {
      return d.name;
    }
  }
  // A number in neither table still gets a name: 7 becomes "Exception7", while a device number is
  // counted from the first device exception.
  return exception >= kFirstDeviceException
             ? "IRQ" + std::to_string(exception - kFirstDeviceException)
             : "Exception" + std::to_string(exception);
}

} // namespace sim
