// The firmware variables the bench reads (state, samples, refused texts),
// from whichever core runs the firmware: the host's own objects, or the
// emulated core's SRAM at the image's symbols.
#pragma once

#include <cstdint>

namespace sim {

class FirmwareView {
public:
  virtual ~FirmwareView() = default;
  virtual std::uint16_t etat() const = 0;
  virtual std::uint16_t vitesse(int index) const = 0;
  // huart2.TxRefusedCount and TxTimeoutCount.
  virtual std::uint32_t tx_refused() const = 0;
  virtual std::uint32_t tx_timeouts() const = 0;
};

// The host build's firmware, linked into the bench.
const FirmwareView &host_firmware();

} // namespace sim
