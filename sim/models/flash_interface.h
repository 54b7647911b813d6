// The flash interface: the access-control register (wait states and the
// prefetch buffer) the clock set-up writes. Programming is not modelled:
// the other registers read their reset values.
#pragma once

#include "core/peripheral.h"

namespace sim {

class FlashInterface : public Peripheral {
public:
  void reset() override;
  void archive_state(StateArchive &a) override;
  std::uint32_t read(std::uint32_t offset, unsigned width) override;
  void write(std::uint32_t offset, std::uint32_t value,
             unsigned width) override;

  unsigned latency() const;
  bool prefetch() const;

  struct Faults {
    bool latency_writes_ignored = false;
  };
  Faults &faults() {
    return faults_;
  }

private:
  Faults faults_;
  std::uint32_t acr_ = 0;
};

} // namespace sim
