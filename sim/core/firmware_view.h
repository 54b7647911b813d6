// The firmware variables the bench reads (state, samples, refused texts),
// from whichever core runs the firmware: the host's own objects, or the
// emulated core's SRAM at the image's symbols.
#pragma once

#include <cstdint>
#include <optional>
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
  // A global of the firmware by name: element `index` of an array (-1 for a
  // scalar), as a number; nullopt with `why` when there is no such value.
  virtual std::optional<double> global(const std::string &name, int index,
                                       std::string &why) const = 0;
  // The same without reading it (before the run): false with `why`.
  virtual bool knows_global(const std::string &name, int index,
                            std::string &why) const {
    return global(name, index, why).has_value();
  }
};

// The numeric types of the firmware's globals the scripts read.
enum class GlobalType { U8, U16, U32, I32, F32 };
// Bytes of one value of `type`.
constexpr unsigned global_size(GlobalType type) {
  return type == GlobalType::U8 ? 1U : type == GlobalType::U16 ? 2U : 4U;
}
// One raw value of `type` as a number.
double global_value(GlobalType type, const void *bytes);
// The message for an index on a scalar or past an array's end (`count`
// elements, 0 for a scalar); empty when the index is good.
std::string global_index_error(const std::string &name, int index,
                               std::uint32_t count);

// The host build's firmware, linked into the bench.
const FirmwareView &host_firmware();

} // namespace sim
