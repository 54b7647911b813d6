/*
 * Reads the bench's values straight from the firmware's own globals, which are linked into this
 * program.
 */
#include "firmware_view.h"

#include "stm32f3xx_hal.h"

extern volatile std::uint16_t etat;
extern volatile std::uint16_t Vitesse[200];
extern UART_HandleTypeDef huart2;

namespace sim {
namespace {

class HostFirmware : public FirmwareView {
public:
  std::uint16_t etat() const override {
    return ::etat;
  }
  // The caller keeps index within 0 to 199, the bounds of the firmware's array.
  std::uint16_t vitesse(int index) const override {
    return Vitesse[index];
  }
  std::uint32_t tx_refused() const override {
    return huart2.TxRefusedCount;
  }
  std::uint32_t tx_timeouts() const override {
    return huart2.TxTimeoutCount;
  }
};

} // namespace

const FirmwareView &host_firmware() {
  static const HostFirmware view;
  return view;
}

} // namespace sim
