// The firmware variables the bench reads (state, samples, refused texts),
// from whichever core runs the firmware: the host's own objects, or the
// emulated core's SRAM at the image's symbols.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// What the bench reads, each through its own symbol on the image.
enum class FirmwareVariable { Etat, Vitesse, Huart2 };

class FirmwareView {
public:
  virtual ~FirmwareView() = default;
  // Empty when the view can read `v`; otherwise why not (an image linked
  // or stripped without its symbol), and the readers return 0.
  virtual std::string why_unreadable(FirmwareVariable) const {
    return {};
  }
  virtual std::uint16_t etat() const = 0;
  virtual std::uint16_t vitesse(int index) const = 0;
  // huart2.TxRefusedCount and TxTimeoutCount.
  virtual std::uint32_t tx_refused() const = 0;
  virtual std::uint32_t tx_timeouts() const = 0;
};

// The host build's firmware, linked into the bench.
const FirmwareView &host_firmware();

} // namespace sim
