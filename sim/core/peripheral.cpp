/*
 * Base-class side of a model: it refuses snapshots by default, turns block offsets into bus errors
 * and passes interrupt levels to the exception model.
 */
#include "peripheral.h"

#include <stdexcept>
#include <string>

#include "machine.h"

namespace sim {

void Peripheral::archive_state(StateArchive &) {
  throw std::logic_error(std::string("no snapshot of ") + place_.name +
                         ": its model does not save its state");
}

void Peripheral::unmodelled(std::uint32_t offset, const char *what) const {
  Machine &m =
      machine_on_bus_ != nullptr ? *machine_on_bus_ : Machine::current();
  m.bus_error(place_.base + offset, what);
}

void Peripheral::set_irq(std::size_t index, bool high) const {
  const int irq = place_.irqs[index];
  // A kNoIrq entry or a model not yet placed drops the level silently.
  if (irq != BlockPlace::kNoIrq && machine_on_bus_ != nullptr) {
    machine_on_bus_->exceptions().set_line(irq, high);
  }
}

} // namespace sim
